#include "net/http_server_loop.hpp"

#include "util/signal_stack.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace velk::net {

LoopbackServer::Connection::~Connection() {
  if (fd < 0) return;
  // Ended for the peer even where a program started in the moment between the accept and the
  // close-on-exec flag holds a copy of the socket.
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void LoopbackServer::Connection::next_request() {
  buffer.erase(0, taken);
  taken = 0;
  scanned = 0;
  head_end = 0;
  need = 0;
  reserved = 0;
  trusted = true;
  arrived = false;
}

Clock::time_point body_deadline(Clock::time_point start, std::chrono::milliseconds arrival, std::size_t received,
                                std::size_t bytes_per_second) {
  const auto rate = std::max<std::size_t>(bytes_per_second, 1);
  const auto more = std::chrono::milliseconds(received / rate * 1000 + received % rate * 1000 / rate);
  return start + arrival + more;
}

bool read_head(std::string_view head, httplib::Request& req) {
  auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  const auto query = req.target.find('?');
  req.path = httplib::detail::decode_url(req.target.substr(0, query), false);
  if (query != std::string::npos) httplib::detail::parse_query_text(req.target.substr(query + 1), req.params);
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const auto end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    std::string_view field = head.substr(at, end - at);
    at = end + 2;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace(std::string(field.substr(0, colon)), std::string(value));
  }
  return true;
}

// ---- workers -----------------------------------------------------------------------------------

namespace {
// Untrusted requests waiting for a worker, at most; later ones are closed at once.
constexpr std::size_t kUntrustedQueue = 1024;
}  // namespace

Workers::Workers(std::size_t most, std::size_t untrusted_most, std::chrono::milliseconds idle_limit, std::size_t kept)
    : most_(std::max<std::size_t>(most, 1)),
      untrusted_most_(std::clamp<std::size_t>(untrusted_most, 1, most_)),
      idle_limit_(std::max(idle_limit, std::chrono::milliseconds(1))),
      kept_(kept) {}

Workers::~Workers() { stop(); }

bool Workers::submit(std::function<void()> job, bool trusted) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (trusted) {
    trusted_.push_back(std::move(job));
  } else {
    if (untrusted_.size() >= kUntrustedQueue) return false;
    untrusted_.push_back(std::move(job));
  }
  const bool takeable = trusted || running_untrusted_ < untrusted_most_;
  // Every job waiting needs a thread of its own: an idle thread already woken for an earlier job
  // counts as idle until it runs, and a second job left to it would wait behind a long first one.
  const std::size_t waiting = trusted_.size() + std::min(untrusted_.size(), untrusted_most_ - running_untrusted_);
  if (takeable && waiting > idle_ && threads_.size() < most_) {
    // The new thread takes the lock before it looks for itself in the map, so it finds itself.
    std::thread t([this] { work(); });
    const auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  }
  cv_.notify_all();
  return true;
}

void Workers::work() {
  util::ensure_signal_stack();
  std::unique_lock lock(mutex_);
  const auto has_job = [this] {
    return stopping_ || !trusted_.empty() || (!untrusted_.empty() && running_untrusted_ < untrusted_most_);
  };
  for (;;) {
    ++idle_;
    bool woken = cv_.wait_for(lock, idle_limit_, has_job);
    while (!woken && threads_.size() <= kept_) woken = cv_.wait_for(lock, idle_limit_, has_job);
    --idle_;
    if (!woken) {
      // Waited long enough without a job, and others remain for the next burst.
      std::vector<std::thread> ended = retire();
      lock.unlock();
      for (auto& t : ended) t.join();
      return;
    }
    bool untrusted = false;
    std::function<void()> job;
    if (!trusted_.empty()) {
      job = std::move(trusted_.front());
      trusted_.pop_front();
    } else if (!untrusted_.empty() && running_untrusted_ < untrusted_most_) {
      job = std::move(untrusted_.front());
      untrusted_.pop_front();
      untrusted = true;
      ++running_untrusted_;
    } else {
      return;  // stopping with nothing left to do
    }
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    if (untrusted) {
      --running_untrusted_;
      cv_.notify_all();
    }
  }
}

std::size_t Workers::idle() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t Workers::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::vector<std::thread> Workers::retire() {
  std::vector<std::thread> ended;
  ended.swap(retired_);
  auto self = threads_.find(std::this_thread::get_id());
  if (self != threads_.end()) {
    retired_.push_back(std::move(self->second));
    threads_.erase(self);
  }
  return ended;
}

void Workers::busy(LoopbackServer::Connection* c) {
  std::lock_guard lock(mutex_);
  busy_.insert(c);
  // A stop that came meanwhile ends this request's reads too.
  if (stopping_) ::shutdown(c->fd, SHUT_RD);
}

void Workers::done(LoopbackServer::Connection* c) {
  std::lock_guard lock(mutex_);
  busy_.erase(c);
}

void Workers::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A request still arriving ends now; one whose handler runs is let finish its answer. The
    // socket stays open (its worker closes it), so the number cannot be taken by another meanwhile.
    for (auto* c : busy_)
      if (!c->arrived) ::shutdown(c->fd, SHUT_RD);
    for (auto& [id, t] : threads_) threads.push_back(std::move(t));
    threads_.clear();
    for (auto& t : retired_) threads.push_back(std::move(t));
    retired_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stopped from one of its own requests
    } else {
      t.join();
    }
  }
  // Jobs that never ran close their connections as they go.
  std::lock_guard lock(mutex_);
  trusted_.clear();
  untrusted_.clear();
}

// ---- the loop ----------------------------------------------------------------------------------

LoopbackServer::Loop::Loop(LoopbackServer& owner, ServerLimits limits, Workers& workers)
    : owner_(owner), limits_(limits), workers_(workers) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::Loop::~Loop() {
  stop();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

void LoopbackServer::Loop::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::Loop::add(ConnectionPtr connection) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      reserved_ -= connection->reserved;
      return;  // closes it
    }
    incoming_.push_back(std::move(connection));
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

bool LoopbackServer::Loop::reserve(std::size_t bytes) {
  std::size_t now = reserved_.load();
  do {
    if (bytes > limits_.read_ahead_total || now > limits_.read_ahead_total - bytes) return false;
  } while (!reserved_.compare_exchange_weak(now, now + bytes));
  return true;
}

void LoopbackServer::Loop::release(LoopbackServer::Connection& c) {
  reserved_ -= c.reserved;
  c.reserved = 0;
}

void LoopbackServer::Loop::watch(ConnectionPtr c) {
  const int fd = c->fd;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    release(*c);
    return;
  }
  held_[fd] = std::move(c);
  // What came with the last request (a request sent right behind it) is looked at now.
  progress(fd);
}

void LoopbackServer::Loop::close(int fd) {
  auto it = held_.find(fd);
  if (it == held_.end()) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  release(*it->second);
  held_.erase(it);
}

void LoopbackServer::Loop::readable(int fd) {
  auto it = held_.find(fd);
  if (it == held_.end()) return;
  auto& c = *it->second;
  for (;;) {
    std::size_t want = kPiece;
    if (c.head_end > 0) {
      want = c.need > c.buffer.size() ? std::min(kPiece, c.need - c.buffer.size()) : 0;
      // A body's bytes held here count against the total; past it the route reads the rest.
      if (want > 0 && !reserve(want)) return hand_over(fd);
    } else if (c.buffer.size() >= kMaxHead) {
      want = 0;
    }
    if (want == 0) break;
    const std::size_t old = c.buffer.size();
    // Straight into the buffer where it already has room (a body held at its size); else through
    // the loop's own piece, so a request of a few hundred bytes neither clears nor allocates 64 KiB.
    ssize_t n;
    if (c.buffer.capacity() - old >= want) {
      n = -1;
      c.buffer.resize_and_overwrite(old + want, [&](char* data, std::size_t) {
        n = ::recv(fd, data + old, want, MSG_DONTWAIT);
        return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
      });
    } else {
      if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(kPiece);
      n = ::recv(fd, piece_.get(), want, MSG_DONTWAIT);
      if (n > 0) c.buffer.append(piece_.get(), static_cast<std::size_t>(n));
    }
    const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (c.head_end > 0) {
      reserved_ -= want - got;
      c.reserved += got;
    }
    // A short read took all there was: the socket is watched level-triggered, so more wakes the
    // loop again, and asking once more now would only answer "nothing yet".
    if (n > 0 && got < want) break;
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer has sent all it will (or the socket failed): a request that came whole is still
    // answered; anything less never will be.
    progress(fd);
    if (held_.contains(fd)) close(fd);
    return;
  }
  progress(fd);
}

void LoopbackServer::Loop::progress(int fd) {
  auto it = held_.find(fd);
  if (it == held_.end()) return;
  auto& c = *it->second;
  const auto now = Clock::now();
  if (c.idle && !c.buffer.empty()) {
    // The next request on a kept-alive connection has begun: its head gets the arrival limit.
    c.idle = false;
    c.deadline = now + limits_.arrival;
  }
  if (c.head_end == 0) {
    const std::size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
    const auto end = std::string_view(c.buffer).find("\r\n\r\n", from);
    c.scanned = c.buffer.size();
    if (end == std::string_view::npos) {
      if (c.buffer.size() >= kMaxHead) close(fd);
      return;
    }
    c.head_end = end + 4;
    c.need = c.head_end;
    httplib::Request head;
    if (!read_head(std::string_view(c.buffer).substr(0, c.head_end), head)) {
      c.trusted = false;
    } else {
      c.trusted = owner_.trusted(head);
      // A trusted body of an announced size the route takes is read here, within the total; the
      // others (chunked, refused, past the route's limit, awaiting "100 Continue") are read, or
      // refused unread, by the route itself.
      const bool plain_length = head.get_header_value_count("Content-Length") == 1 &&
                                !head.has_header("Transfer-Encoding") && !head.has_header("Expect");
      if (c.trusted && plain_length) {
        const std::string text = head.get_header_value("Content-Length");
        std::size_t length = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (ec == std::errc() && p == text.data() + text.size() && length > 0 && length <= owner_.body_limit_of(head)) {
          c.need = c.head_end + length;
          // Held once, at its size: the buffer becomes the route's body in place.
          c.buffer.reserve(c.need);
          c.body_start = now;
          // What came with the head counts as well.
          const std::size_t early = std::min(c.buffer.size(), c.need) - c.head_end;
          if (reserve(early)) {
            c.reserved = early;
          } else {
            c.need = c.head_end;
          }
        }
      }
    }
  }
  if (c.need > c.head_end)
    c.deadline = body_deadline(c.body_start, limits_.arrival, c.buffer.size() - c.head_end, limits_.body_bytes_per_second);
  if (c.buffer.size() >= c.need) hand_over(fd);
}

void LoopbackServer::Loop::hand_over(int fd) {
  auto it = held_.find(fd);
  if (it == held_.end()) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  ConnectionPtr c = std::move(it->second);
  held_.erase(it);
  const bool trusted = c->trusted;
  auto shared = std::make_shared<ConnectionPtr>(std::move(c));
  LoopbackServer* owner = &owner_;
  const bool taken = workers_.submit([owner, shared] { owner->serve(std::move(*shared)); }, trusted);
  if (!taken && *shared) release(**shared);
}

void LoopbackServer::Loop::run() {
  util::ensure_signal_stack();
  epoll_event events[64];
  for (;;) {
    std::vector<ConnectionPtr> incoming;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      incoming.swap(incoming_);
    }
    for (auto& c : incoming) watch(std::move(c));
    auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    std::vector<int> late;
    for (const auto& [fd, c] : held_) {
      if (c->deadline <= now) {
        late.push_back(fd);
      } else if (c->deadline < next) {
        next = c->deadline;
      }
    }
    // Too slow: a head or a body that did not come in time, a kept-alive connection left idle.
    for (int fd : late) close(fd);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int n = ::epoll_wait(epoll_, events, 64, static_cast<int>(std::clamp<std::int64_t>(wait, 0, 1000)));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        std::uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        continue;
      }
      readable(fd);
    }
  }
  for (auto& [fd, c] : held_) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    reserved_ -= c->reserved;
  }
  held_.clear();
  std::lock_guard lock(mutex_);
  incoming_.clear();
}

}  // namespace velk::net
