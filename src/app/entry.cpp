#include "app/entry.hpp"

#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "crash/panic.hpp"
#include "links/links.hpp"
#include "util/log.hpp"
#include "util/log_file.hpp"

namespace velk::app {

Arguments parse_arguments(int argc, const char* const* argv) {
  Arguments arguments;
  for (int i = 0; i < argc; ++i) arguments.all.emplace_back(argv[i] ? argv[i] : "");
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    if (links::has_link_prefix(arg)) {
      arguments.links.emplace_back(arg);
    } else if (arg == "--headless") {
      arguments.headless = true;
    }
  }
  return arguments;
}

std::string describe_activation(const platform::ActivationRequest& request) {
  std::size_t valid = 0;
  for (const auto& link : request.links) {
    if (links::clean_link(link)) ++valid;
  }
  return fmt::format("request from a later start: show={}, {} link(s)", request.show ? "yes" : "no", valid);
}

int run_entry(int argc, const char* const* argv, const RunFn& run) {
  Arguments arguments = parse_arguments(argc, argv);
  // Queued before the instance test, so a first and a later start treat their links alike.
  for (const auto& link : arguments.links) links::queue_link(link);

  // Quit signals go to one signalfd only; blocked before any thread exists so every thread
  // inherits the mask. A closed peer must not kill the process.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  platform::InstanceClaim claim = platform::claim_instance();
  if (claim.another_running()) {
    platform::ActivationRequest request;
    request.show = true;
    for (const auto& link : arguments.links) {
      if (auto clean = links::clean_link(link)) request.links.push_back(*clean);
    }
    platform::send_activation(request);
    return 0;
  }

  util::setup_log_file();
  crash::install_panic_hook();

  int signal_fd = ::signalfd(-1, &quit_signals, SFD_CLOEXEC);
  if (signal_fd < 0) util::logf("APP", "no quit signal handle: {}", strerror(errno));
  RunContext context{*claim.primary, arguments, signal_fd};
  int code = run(context);
  util::logf("APP", "exit with code {}", code);
  if (signal_fd >= 0) ::close(signal_fd);
  return code;
}

int wait_for_quit(RunContext& context) {
  context.instance.set_on_activate(
      [](const platform::ActivationRequest& request) { util::log("APP", describe_activation(request)); });
  std::thread(links::register_scheme).detach();
  util::logf("APP", "running (pid {}{}); waiting for SIGINT or SIGTERM", ::getpid(),
             context.arguments.headless ? ", headless" : "");
  if (context.quit_signal_fd < 0) {
    // No signalfd: wait for the blocked signals directly.
    sigset_t quit_signals;
    sigemptyset(&quit_signals);
    sigaddset(&quit_signals, SIGINT);
    sigaddset(&quit_signals, SIGTERM);
    int sig = 0;
    sigwait(&quit_signals, &sig);
    util::logf("APP", "quit on SIG{}", sigabbrev_np(sig));
    return 0;
  }
  signalfd_siginfo info{};
  for (;;) {
    ssize_t n = ::read(context.quit_signal_fd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) break;
    if (n < 0 && errno == EINTR) continue;
    util::log("APP", "quit signal handle failed; quitting");
    return 0;
  }
  util::logf("APP", "quit on SIG{}", sigabbrev_np(static_cast<int>(info.ssi_signo)));
  return 0;
}

}  // namespace velk::app
