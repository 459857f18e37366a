#include "desktop/state.hpp"
#include "util/build_values.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace velk::desktop {

HeldProcess::HeldProcess(HeldProcess&& other) noexcept : pid(other.pid), in(other.in), out(other.out) {
  other.pid = -1;
  other.in = -1;
  other.out = -1;
}

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid = other.pid;
    in = other.in;
    out = other.out;
    other.pid = -1;
    other.in = -1;
    other.out = -1;
  }
  return *this;
}

HeldProcess::~HeldProcess() { kill_and_wait(); }

Conduit::~Conduit() {
  if (fd_ >= 0) ::close(fd_);
  if (on_close_) on_close_();
}

bool HeldProcess::running() const {
  if (pid <= 0) return false;
  int st = 0;
  // A process that ended but was not reaped yet counts as ended; it is reaped later.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
    return false;
  }
  (void)st;
  return true;
}

void HeldProcess::kill_and_wait() {
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  in = out = -1;
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid = -1;
}

bool write_fully(int fd, std::string_view data) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return ok;
}

int configured_viewer_port() {
  if (const char* value = util::test_env("VELK_DESKTOP_PORT")) {
    std::string_view text(value);
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec == std::errc() && end == text.data() + text.size() && port > 0 && port < 65536) return port;
  }
  return 16080;
}

std::string viewer_url(int port, std::string_view token, bool video) {
  return fmt::format("http://127.0.0.1:{}/velk.html?token={}{}", port, token, video ? "&video=1" : "");
}

std::int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? s : 0;
}

DesktopState new_state(std::string_view token, Options options) {
  DesktopState d;
  d.shared->token = std::string(token);
  d.shared->options = std::move(options);
  d.shared->status.viewer_url = viewer_url(d.shared->options.viewer_port, token, false);
  d.shared->started_at = unix_now();
  d.shared->last_use = unix_now();
  return d;
}

}  // namespace velk::desktop
