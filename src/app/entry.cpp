#include "app/entry.hpp"

#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "crash/panic.hpp"
#include "links/links.hpp"
#include "util/log.hpp"
#include "util/log_file.hpp"
#include "util/outside_programs.hpp"
#include "util/version.hpp"

namespace velk::app {
namespace {

pthread_t g_main_thread{};

// Some libraries start threads before main (the web view's script engine does), so those threads
// do not block the quit signals. A signal that lands there is handed to the main thread, where it
// stays pending for the signalfd.
void forward_to_main(int sig) { ::pthread_kill(g_main_thread, sig); }

}  // namespace

Arguments parse_arguments(int argc, const char* const* argv) {
  Arguments arguments;
  for (int i = 0; i < argc; ++i) arguments.all.emplace_back(argv[i] ? argv[i] : "");
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    if (links::has_link_prefix(arg)) {
      arguments.links.emplace_back(arg);
    } else if (arg == "--headless") {
      arguments.headless = true;
    } else if (arg == "--version") {
      arguments.version = true;
    } else if (arg == "--outside-programs") {
      arguments.list_programs = true;
    }
  }
  return arguments;
}

std::string describe_activation(const platform::ActivationRequest& request) {
  std::size_t valid = 0;
  for (const auto& link : request.links) {
    if (links::clean_link(link)) ++valid;
  }
  return fmt::format("Anfrage eines späteren Starts: zeigen={}, {} Link(s)",
                     request.show ? "ja" : "nein", valid);
}

int run_entry(int argc, const char* const* argv, const RunFn& run) {
  Arguments arguments = parse_arguments(argc, argv);
  // The updater asks a freshly unpacked program for its version before it swaps it in.
  if (arguments.version) {
    std::printf("%s\n", std::string(util::version()).c_str());
    return 0;
  }
  if (arguments.list_programs) {
    // Before the instance test and the log file: a running instance must not swallow it.
    std::fputs(util::outside_programs_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Queued before the instance test, so a first and a later start treat their links alike.
  for (const auto& link : arguments.links) links::queue_link(link);

  // Quit signals go to one signalfd only; blocked before any thread exists so every thread
  // inherits the mask. A closed peer must not kill the process.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  g_main_thread = ::pthread_self();
  struct sigaction forward {};
  forward.sa_handler = forward_to_main;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &forward, nullptr);
  ::sigaction(SIGTERM, &forward, nullptr);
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
  if (signal_fd < 0) {
    // Without the handle the signals must at least end the program as they normally would.
    util::logf("APP", "kein Signal-Handle zum Beenden: {}", strerror(errno));
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);
  }
  RunContext context{*claim.primary, arguments, signal_fd};
  int code = run(context);
  util::logf("APP", "Ende mit Code {}", code);
  if (signal_fd >= 0) ::close(signal_fd);
  return code;
}

}  // namespace velk::app
