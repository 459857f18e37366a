#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/service_thread.hpp"

namespace velk::platform {
namespace fs = std::filesystem;

namespace {
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr const char* kHello = "velk-activate 1";
constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr std::size_t kMaxLinks = 100;

fs::path instance_dir(const InstanceOptions& options) {
  return options.dir.empty() ? default_instance_dir() : options.dir;
}

uid_t allowed_uid(const InstanceOptions& options) { return options.allowed_uid.value_or(::getuid()); }

// A socket address for the folder: a file in it when the path fits, else an abstract name
// derived from the folder (peer credentials guard both).
std::pair<sockaddr_un, socklen_t> socket_address(const fs::path& dir, bool& is_file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / kSocketName).string();
  if (path.size() < sizeof(addr.sun_path)) {
    is_file = true;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)};
  }
  is_file = false;
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a of the folder path
  for (char c : dir.string()) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  std::string name = fmt::format("velk-instance-{}-{:016x}", ::getuid(), hash);
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

void set_io_limit(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `terminator` ends the text, the peer closes, or the size limit is hit.
std::string receive_until(int fd, std::string_view terminator, std::size_t limit) {
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.ends_with(terminator)) break;
  }
  return text;
}

std::optional<ActivationRequest> parse_request(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHello) return std::nullopt;
  ActivationRequest request;
  request.show = false;
  bool ended = false;
  while (std::getline(in, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    if (line == "show") {
      request.show = true;
    } else if (line.starts_with("link ") && request.links.size() < kMaxLinks) {
      request.links.push_back(line.substr(5));
    }
  }
  if (!ended) return std::nullopt;
  return request;
}
}  // namespace

fs::path default_instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    fs::path dir = fs::path(runtime) / "velk";
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return dir;
    }
  }
  return util::data_dir();
}

struct PrimaryInstance::State {
  InstanceOptions options;
  fs::path dir;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  bool socket_is_file = false;
  std::jthread listener;
  std::mutex mutex;
  ActivateFn handler;
  std::deque<ActivationRequest> pending;

  void deliver(ActivationRequest request) {
    std::unique_lock lock(mutex);
    if (!handler) {
      pending.push_back(std::move(request));
      return;
    }
    ActivateFn fn = handler;
    lock.unlock();
    fn(request);
  }

  void serve_one(int fd) {
    auto uid = peer_uid(fd);
    if (!uid || *uid != allowed_uid(options)) {
      util::logf("INSTANCE", "Anfrage eines anderen Benutzers abgewiesen (uid {})",
                 uid ? std::to_string(*uid) : std::string("unbekannt"));
      return;
    }
    set_io_limit(fd, options.io_limit);
    auto request = parse_request(receive_until(fd, "end\n", kMaxRequest));
    if (!request) {
      util::log("INSTANCE", "fehlerhafte Anfrage ignoriert");
      return;
    }
    send_all(fd, "ok\n");
    deliver(std::move(*request));
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_one(fd);
      ::close(fd);
    }
  }

  ~State() {
    if (wake_write >= 0) {
      char c = 'q';
      (void)!::write(wake_write, &c, 1);
    }
    if (listener.joinable()) listener.join();
    if (listen_fd >= 0) {
      ::close(listen_fd);
      // The socket file goes before the lock, so a new first instance never sees ours.
      if (socket_is_file) ::unlink((dir / kSocketName).c_str());
    }
    for (int fd : {wake_read, wake_write, lock_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

PrimaryInstance::PrimaryInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

PrimaryInstance::~PrimaryInstance() = default;

bool PrimaryInstance::listening() const { return state_->listener.joinable(); }

void PrimaryInstance::set_on_activate(ActivateFn handler) {
  std::unique_lock lock(state_->mutex);
  state_->handler = handler;
  std::deque<ActivationRequest> waiting;
  waiting.swap(state_->pending);
  lock.unlock();
  if (!handler) return;
  for (const auto& request : waiting) handler(request);
}

InstanceClaim claim_instance(const InstanceOptions& options) {
  auto state = std::make_unique<PrimaryInstance::State>();
  state->options = options;
  state->dir = instance_dir(options);
  std::error_code ec;
  fs::create_directories(state->dir, ec);

  state->lock_fd = ::open((state->dir / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (state->lock_fd < 0) {
    // Without a lock the program still runs, as the only instance it knows of.
    util::logf("INSTANCE", "keine Instanzsperre ({}); läuft ungeschützt", std::strerror(errno));
    return {std::unique_ptr<PrimaryInstance>(new PrimaryInstance(std::move(state)))};
  }
  if (::flock(state->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {nullptr};
    util::logf("INSTANCE", "Instanzsperre fehlgeschlagen ({}); läuft ungeschützt",
               std::strerror(errno));
    return {std::unique_ptr<PrimaryInstance>(new PrimaryInstance(std::move(state)))};
  }

  auto [addr, len] = socket_address(state->dir, state->socket_is_file);
  if (state->socket_is_file) ::unlink(addr.sun_path);  // left by a crashed first instance
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int pipe_fds[2] = {-1, -1};
  // The socket file is created private: only its owner may connect.
  mode_t old_mask = ::umask(0177);
  bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(fd, 16) != 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    util::logf("INSTANCE", "kann spätere Starts nicht empfangen ({})", std::strerror(errno));
    if (fd >= 0) ::close(fd);
    for (int p : pipe_fds) {
      if (p >= 0) ::close(p);
    }
    return {std::unique_ptr<PrimaryInstance>(new PrimaryInstance(std::move(state)))};
  }
  if (state->socket_is_file) ::chmod(addr.sun_path, 0600);
  state->listen_fd = fd;
  state->wake_read = pipe_fds[0];
  state->wake_write = pipe_fds[1];
  PrimaryInstance::State* raw = state.get();
  state->listener = util::start_service_thread("instance", [raw] { raw->run(); });
  return {std::unique_ptr<PrimaryInstance>(new PrimaryInstance(std::move(state)))};
}

bool send_activation(const ActivationRequest& request, const InstanceOptions& options) {
  fs::path dir = instance_dir(options);
  bool is_file = false;
  auto [addr, len] = socket_address(dir, is_file);
  auto deadline = std::chrono::steady_clock::now() + options.connect_wait;
  int fd = -1;
  // The first instance may hold the lock but not listen yet: try again for a short while.
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) break;
    ::close(fd);
    fd = -1;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Talk only to a listener of our own user.
  auto uid = peer_uid(fd);
  if (!uid || *uid != allowed_uid(options)) {
    ::close(fd);
    return false;
  }
  set_io_limit(fd, options.io_limit);
  std::string message = std::string(kHello) + "\n";
  if (request.show) message += "show\n";
  for (const auto& link : request.links) {
    if (link.find_first_of("\r\n") != std::string::npos) continue;  // cannot travel as one line
    message += "link " + link + "\n";
  }
  message += "end\n";
  bool ok = send_all(fd, message) && receive_until(fd, "\n", 16) == "ok\n";
  ::close(fd);
  return ok;
}

}  // namespace velk::platform
