/*
 * Accepts viewer connections on a loopback listener and relays each to the bridge port once its
 * request head has shown the token. reserve_viewer_port can bind the listener early, and
 * start_gate takes it over or binds one itself. From there one detached thread loops over
 * next_connection and gives each client it admits a thread of its own, where serve checks the
 * head, opens a relay and pumps bytes both ways until one side ends. These threads share the
 * connection count and the signal that a connection has ended, which the accept loop waits for
 * when handles run out.
 */
#include "desktop/gate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "desktop/scripts.hpp"
#include "i18n/system_error.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/build_values.hpp"
#include "util/service_thread.hpp"

namespace velk::desktop {
namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr int kMaxConnections = 128;
// Raised by the accept thread alone and lowered by the connections' threads, so the check against
// kMaxConnections and the increment after it cannot let one too many in.
std::atomic<int> g_connections{0};
// Out of file handles, the accept loop waits for one of the gate's connections to end (which
// frees one) or this long, since handles elsewhere in the program come free unseen.
constexpr std::chrono::milliseconds kHandlePause{250};
std::mutex g_ended_mutex;
std::condition_variable g_ended;
// Guarded by g_ended_mutex and only ever raised, so a waiter that remembers the value can tell a
// real end from a spurious wake-up.
std::uint64_t g_ended_count = 0;

// Must run after serve has closed its descriptors: a waiter woken here goes back to accept at once
// and needs the handle to be free by then.
void connection_ended() {
  --g_connections;
  std::lock_guard lock(g_ended_mutex);
  ++g_ended_count;
  g_ended.notify_all();
}

void wait_for_free_handle() {
  std::unique_lock lock(g_ended_mutex);
  const std::uint64_t seen = g_ended_count;
  g_ended.wait_for(lock, kHandlePause, [&] { return g_ended_count != seen; });
}

// Undoes query encoding: "%41" becomes "A" and "+" a space. A percent sign with fewer than two
// characters after it, or with something sscanf cannot read as hex, stays in the text.
std::string url_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int v = 0;
      if (std::sscanf(std::string(text.substr(i + 1, 2)).c_str(), "%2x", &v) == 1) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

// Goes through all bytes even after a difference, so the time taken does not tell how much of the
// token was right; only a different length ends it early.
bool equal_ct(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// For sockets only, since send fails on a pipe. MSG_NOSIGNAL turns a client that has gone into an
// error return instead of a SIGPIPE.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The relay's end may be a pipe, so it is not written with send.
bool write_fd(int fd, std::string_view data) { return write_fully(fd, data); }

// Reads until the end of the request head; "" when it does not come in time or is too large.
std::string read_head(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return "";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    head.append(buf, static_cast<std::size_t>(n));
    // The limit counts everything received, also bytes that came along behind the blank line;
    // those stay in the result and serve passes them on with the head.
    if (head.size() > kMaxHead) return "";
  }
  return head;
}

// The relay into the sandbox: a pair of descriptors (to it, from it) and the process behind them.
struct Relay {
  int to = -1, from = -1;
  // Stays -1 when the relay is a direct socket without a process.
  pid_t pid = -1;
};

std::optional<Relay> open_relay() {
  const int port = inner_bridge_port(runtime::active_kind() == runtime::Kind::local ? Runtime::local
                                                                                    : Runtime::linux_sandbox);
  if (runtime::active_kind() == runtime::Kind::local) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (s >= 0) ::close(s);
      return std::nullopt;
    }
    // A second descriptor for the same socket lets close_relay close both directions separately,
    // as it does with a child's two pipes.
    int dup = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    return Relay{s, dup, -1};
  }
  util::Command cmd = runtime::sandbox_command("velk", {"socat", "STDIO", fmt::format("TCP:127.0.0.1:{}", port)});
  runtime::SpawnOptions o;
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  auto child = runtime::spawn(cmd, o);
  if (!child) return std::nullopt;
  return Relay{child->in, child->out, child->pid};
}

void close_relay(Relay& r) {
  if (r.to >= 0) ::close(r.to);
  if (r.from >= 0 && r.from != r.to) ::close(r.from);
  // A negative number makes kill address a process group. With pid at -1 the call would become
  // kill(1, SIGKILL) and aim at process 1, so this check has to stay.
  if (r.pid > 0) {
    ::kill(-r.pid, SIGKILL);
    runtime::wait_child(r.pid, 2000);
  }
}

void refuse(int fd) {
  write_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\nForbidden\n");
}

// Owns `client` and closes it on every path. No head means no answer, a head without the token
// gets the 403, and the relay is opened only after the token was found.
void serve(int client, std::string token) {
  std::string head = read_head(client);
  if (head.empty() || !head_has_token(head, token)) {
    if (!head.empty()) refuse(client);
    ::close(client);
    return;
  }
  auto relay = open_relay();
  if (!relay) {
    write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  // The token in the address sets the cookie that the page's own files then carry.
  const bool set_cookie = head.find("token=") != std::string::npos && head.find("Upgrade:") == std::string::npos &&
                          head.find("upgrade:") == std::string::npos;
  bool answer_head = set_cookie;
  std::string pending;
  // The check has already taken the head off the client's socket, so it must reach the relay
  // before anything else does.
  bool ok = write_fd(relay->to, head);
  while (ok) {
    pollfd p[2] = {{client, POLLIN, 0}, {relay->from, POLLIN, 0}};
    // Ten minutes without a byte from either side end the connection.
    if (::poll(p, 2, 600'000) <= 0) break;
    char buf[65536];
    // A hang-up or error also leads to a read, which returns what is left and then 0 or an error;
    // ignoring them would make the loop spin.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!write_fd(relay->to, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(relay->from, buf, sizeof buf);
      if (n <= 0) break;
      std::string_view data(buf, static_cast<std::size_t>(n));
      if (answer_head) {
        pending.append(data);
        auto eol = pending.find("\r\n");
        // The status line can arrive in pieces, so nothing goes to the client before its line end
        // is there. If kMaxHead bytes hold none, they go out without the cookie.
        if (eol == std::string::npos && pending.size() < kMaxHead) continue;
        if (eol != std::string::npos) {
          // In an answer that begins "HTTP/1.1 200 OK" the line end is found at 15, so the cookie
          // line goes in at 17, between the status line and the other headers.
          pending.insert(eol + 2, fmt::format("Set-Cookie: velk_viewer={}; Path=/; HttpOnly; SameSite=Strict\r\n", token));
        }
        answer_head = false;
        write_all(client, pending);
        pending.clear();
        continue;
      }
      write_all(client, data);
    }
  }
  close_relay(*relay);
  ::close(client);
}

}  // namespace

// Tries the request line's query first, then the cookies. With the token "abc", "GET /x?token=abca
// HTTP/1.1" has its spaces at 3 and 17, the value is "abca", and it passes as the token plus "a".
// An empty token is refused first because a bare "token=" would match it.
bool head_has_token(std::string_view head, std::string_view token) {
  if (token.empty()) return false;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  if (sp1 != std::string_view::npos && sp2 != std::string_view::npos) {
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = target.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (pair.starts_with("token=")) {
        std::string value = url_decode(pair.substr(6));
        for (std::string_view suffix : {"", "a", "v"}) {
          if (value.size() == token.size() + suffix.size() && equal_ct(std::string_view(value).substr(0, token.size()), token) &&
              std::string_view(value).substr(token.size()) == suffix) {
            return true;
          }
        }
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  // Cookie headers (any letter case of the name).
  std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    // The blank line that closes the head gives end == at, so nothing behind it is read as a
    // header.
    if (end == std::string_view::npos || end == at) break;
    std::string_view h = head.substr(at, end - at);
    at = end + 2;
    if (h.size() < 7) continue;
    std::string name(h.substr(0, 7));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "cookie:") continue;
    std::string_view rest = h.substr(7);
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      // Compared with the bare token, undecoded and without a suffix, which is the form serve
      // writes into the cookie.
      if (part.starts_with("velk_viewer=") && equal_ct(part.substr(12), token)) return true;
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return false;
}

int next_connection(const AcceptSteps& steps) {
  for (;;) {
    int c = steps.accept();
    if (c >= 0) return c;
    const int err = errno;
    // ECONNABORTED concerns a client that left while it was queued; the listener itself still
    // works.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      steps.wait_for_handle();
      continue;
    }
    return -1;
  }
}

namespace {

// The listener reserve_viewer_port bound (-1 before and once the gate took it), and its port (0
// before).
std::mutex g_reserved_mutex;
int g_reserved_fd = -1;
// Kept after the gate has taken the descriptor, so later calls answer the same port instead of
// binding again.
int g_reserved_port = 0;

// A loopback listener on `port` (0: one the system chooses) and its port.
std::expected<std::pair<int, int>, std::string> bind_loopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::unexpected(i18n::system_error(errno));
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // From listen on, the system queues connections by itself, before anyone accepts. getsockname
  // then fills in the port that was chosen when `port` is 0.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Built before close, which could change errno.
    std::string err = fmt::format("127.0.0.1:{}: {}", port, i18n::system_error(errno));
    ::close(s);
    return std::unexpected(err);
  }
  return std::pair{s, static_cast<int>(ntohs(a.sin_port))};
}

}  // namespace

int reserve_viewer_port(const DesktopState& desktop) {
  auto& sh = *desktop.shared;
  if (util::test_env("VELK_DESKTOP_PORT")) return sh.options.viewer_port;
  std::lock_guard lock(g_reserved_mutex);
  // If both binds below fail, the port stays 0 and the next call tries again.
  if (g_reserved_port == 0) {
    auto bound = bind_loopback(sh.options.viewer_port);
    if (!bound) {
      util::logf("DESKTOP", "Desktop-Ansicht: {}; ein anderer Port wird genommen", bound.error());
      bound = bind_loopback(0);
    }
    if (!bound) {
      util::logf("DESKTOP", "Desktop-Ansicht nicht verfügbar: {}", bound.error());
      return sh.options.viewer_port;
    }
    g_reserved_fd = bound->first;
    g_reserved_port = bound->second;
  }
  sh.options.viewer_port = g_reserved_port;
  std::unique_lock status(sh.status_lock);
  sh.status.viewer_url = viewer_url(g_reserved_port, sh.token, false);
  return g_reserved_port;
}

std::expected<void, std::string> start_gate(const DesktopState& desktop) {
  static std::mutex mutex;
  static bool started = false;
  std::lock_guard lock(mutex);
  if (started) return {};
  const int port = desktop.shared->options.viewer_port;
  int s = -1;
  {
    std::lock_guard reserved(g_reserved_mutex);
    if (g_reserved_fd >= 0 && g_reserved_port == port) {
      // Leaving -1 behind hands the descriptor over, so it has a single owner.
      s = std::exchange(g_reserved_fd, -1);
    }
  }
  if (s < 0) {
    auto bound = bind_loopback(port);
    if (!bound) return std::unexpected(bound.error());
    s = bound->first;
  }
  // Set only once a listener exists, so a call after a failed bind can try again.
  started = true;
  std::string token = desktop.shared->token;
  util::start_service_thread("desktop gate", [s, token] {
    const AcceptSteps steps{[s] { return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }, wait_for_free_handle};
    for (;;) {
      int c = next_connection(steps);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Above the limit a client is closed without an answer, before a thread or a relay is spent
      // on it.
      if (g_connections.load() >= kMaxConnections) {
        ::close(c);
        continue;
      }
      ++g_connections;
      util::start_service_thread("desktop view", [c, token] {
        serve(c, token);
        connection_ended();
      }).detach();
    }
  }).detach();
  util::logf("DESKTOP", "Desktop-Ansicht auf 127.0.0.1:{}", port);
  return {};
}

}  // namespace velk::desktop
