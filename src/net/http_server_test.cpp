// The loopback server: slow peers are cut off, handlers that take their time are not, refused
// requests close their connection, and many connections are served at once.
#include "net/http_server.hpp"
#include "net/http_server_loop.hpp"
#include "testkit/raw_connection.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velk::net {
namespace {

using namespace std::chrono_literals;

class Served : public ::testing::Test {
 protected:
  void start(ServerLimits limits, const std::function<void(LoopbackServer&)>& more_routes = {}) {
    server_ = std::make_unique<LoopbackServer>(limits);
    if (more_routes) more_routes(*server_);
    server_->Get("/fast", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server_->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(600ms);  // longer than the arrival limit below
      res.set_content("late", "text/plain");
    });
    server_->PostBody(
        "/body", [](const httplib::Request&) { return std::size_t(8) << 20; },
        [](httplib::Response& res, int status) { res.status = status; },
        [](const httplib::Request&, std::string body, httplib::Response& res) {
          res.set_content(std::to_string(body.size()) + " ok", "text/plain");
        });
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/refused") return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("no", "text/plain");
      LoopbackServer::close_after_answer();
      return httplib::Server::HandlerResponse::Handled;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  int connect_raw() const {
    int fd = testkit::connect_loopback(port_);
    EXPECT_GE(fd, 0);
    return fd;
  }
  std::string get(std::string_view request, int fd) const {
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string out;
    char buf[1024];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 3000) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.find("\r\n\r\n") != std::string::npos && (out.ends_with("ok") || out.ends_with("late") || out.ends_with("no")))
        break;
    }
    return out;
  }
  // True when the server closed the connection (within 3 s).
  static bool closed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
  }

  std::unique_ptr<LoopbackServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(Served, TricklingPeersAreCutOffAndPatientHandlersAreNot) {
  start({.arrival = 300ms, .max_threads = 8});
  int slow = connect_raw();
  ASSERT_TRUE(::send(slow, "GET /fast HT", 12, MSG_NOSIGNAL) == 12);
  int patient = connect_raw();
  EXPECT_NE(get("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", patient).find("late"), std::string::npos);
  EXPECT_TRUE(closed(slow));
  // A kept-alive connection gets a fresh limit after each answer and is cut when idle too long.
  EXPECT_NE(get("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", patient).find("ok"), std::string::npos);
  EXPECT_TRUE(closed(patient));
  ::close(slow);
  ::close(patient);
}

TEST_F(Served, ABodyGetsTimeByItsSizeAndASmallTrickleIsStillCut) {
  start({.arrival = 300ms, .max_threads = 8, .body_bytes_per_second = 512u << 10});
  // 4 MiB in parts over more than a second, past the arrival limit: at 512 KiB a second it has
  // 8 s more. (The pauses are the slow sender, not waits.)
  const std::string part(512u << 10, 'x');
  int fd = connect_raw();
  ASSERT_TRUE(testkit::send_all(fd, "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n"));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(testkit::send_all(fd, part)) << "cut off after " << i << " parts";
  }
  EXPECT_NE(get("", fd).find("\r\n\r\n4194304 ok"), std::string::npos);
  ::close(fd);
  // A small body that stops coming is cut off as before.
  int trickle = connect_raw();
  ASSERT_TRUE(testkit::send_all(trickle, "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(closed(trickle));
  ::close(trickle);
}

// A body's time grows with what came of it, not with what it announced: a sender that announces
// 8 MiB and then pauses is cut off at the arrival limit, not after the 32 s its size would give.
TEST_F(Served, APausedBodyIsCutOffWhateverItsAnnouncedSize) {
  start({.arrival = 300ms, .max_threads = 8});
  for (bool early_bytes : {false, true}) {
    SCOPED_TRACE(early_bytes ? "a few bytes, then a pause" : "the head alone");
    int fd = connect_raw();
    ASSERT_TRUE(testkit::send_all(fd, std::string("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n") +
                                          (early_bytes ? "0123456789" : "")));
    EXPECT_TRUE(closed(fd));
    ::close(fd);
  }
}

// Requests that fail the trust test share a few workers: while every one of those is held, the
// trusted requests still answer; an untrusted one waits its turn and is answered too.
TEST_F(Served, PeersWithoutTheTokenGetASmallShare) {
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> held{0};
  server_ = std::make_unique<LoopbackServer>(ServerLimits{.arrival = 10s, .max_threads = 8, .untrusted_threads = 2});
  server_->set_trust_test([](const httplib::Request& req) { return req.get_header_value("X-Token") == "yes"; });
  server_->Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
    ++held;
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open; });
    res.set_content("ok", "text/plain");
  });
  server_->Get("/fast", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  port_ = server_->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();

  // Twenty untrusted requests to the held route, more than all the workers.
  std::vector<int> untrusted;
  for (int i = 0; i < 20; ++i) {
    untrusted.push_back(connect_raw());
    ASSERT_TRUE(testkit::send_all(untrusted.back(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Trusted requests answer while the untrusted ones hold their share.
  for (int i = 0; i < 3; ++i) {
    int fd = connect_raw();
    EXPECT_NE(get("GET /fast HTTP/1.1\r\nHost: x\r\nX-Token: yes\r\n\r\n", fd).find("ok"), std::string::npos) << i;
    ::close(fd);
  }
  EXPECT_LE(held.load(), 2);
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  for (int fd : untrusted) {
    EXPECT_NE(get("", fd).find("ok"), std::string::npos);
    ::close(fd);
  }
  EXPECT_EQ(held.load(), 20);
}

TEST_F(Served, RefusedRequestsCloseTheirConnection) {
  start({.arrival = 5000ms, .max_threads = 8});
  int fd = connect_raw();
  // The announced body never comes: it must not be waited for or taken as the next request.
  std::string answer = get("GET /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  EXPECT_TRUE(closed(fd));
  ::close(fd);
}

// A program started while a connection is open (the sandbox, a tool, a model server) must not keep
// it: a kept-alive connection the server lets go ends for its peer, who would otherwise send its
// next request into a socket nobody reads.
TEST_F(Served, AConnectionTheServerLetsGoEndsEvenWithAProgramStartedMeanwhile) {
  start({.arrival = 300ms, .max_threads = 8});
  int fd = connect_raw();
  EXPECT_NE(get("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", fd).find("ok"), std::string::npos);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_TRUE(closed(fd)) << "the idle connection stayed open";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fd);
}

TEST_F(Served, ManyHeldConnectionsLeaveRoomForOthersAndNoDelayIsOn) {
  start({.arrival = 5000ms, .max_threads = 64});
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(connect_raw());
    ::send(held.back(), "GET", 3, MSG_NOSIGNAL);
  }
  int fd = connect_raw();
  const auto start_time = std::chrono::steady_clock::now();
  EXPECT_NE(get("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", fd).find("ok"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 3s) << "well under the arrival limit";
  for (int h : held) ::close(h);
  ::close(fd);
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_TRUE(set_no_delay(probe));
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(probe, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  ::close(probe);
}

// An answer of known length leaves in one piece: its head waits for the body's first bytes (sent
// apart, the two woke the client twice), and a head with no body to follow still goes out.
TEST_F(Served, AHeadOfKnownLengthLeavesWithItsBody) {
  std::mutex mutex;
  std::condition_variable changed;
  bool writing = false, go = false;
  start({.arrival = 5000ms}, [&](LoopbackServer& server) {
    server.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(4, "text/plain", [&](std::size_t, std::size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mutex);
        writing = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return go; });
        return sink.write("body", 4);
      });
    });
    server.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  });
  // Reads one answer whole: its head, then as many bytes as it announces (none for HEAD).
  auto answer = [](int fd, bool head_only) {
    std::string out;
    char buf[1024];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10'000) == 1) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      const auto end = out.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const auto at = out.find("Content-Length: ");
      const std::size_t length = head_only || at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
      if (out.size() >= end + 4 + length) break;
    }
    return out;
  };

  const int fd = connect_raw();
  const std::string_view request = "GET /held HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return writing; }));
  }
  // The body is being written: a head sent ahead of it would be here by now.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the head went out before its body";
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  changed.notify_all();
  const std::string whole = answer(fd, false);
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200")) << whole;
  EXPECT_TRUE(whole.ends_with("\r\n\r\nbody")) << whole;

  // Heads with nothing to follow, on the same kept-alive connection.
  struct Case {
    std::string_view request;
    bool head_only;
    std::string_view status;
  };
  for (const Case& c : {Case{"HEAD /fast HTTP/1.1\r\nHost: x\r\n\r\n", true, "HTTP/1.1 200"},
                        Case{"GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 200"},
                        Case{"GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 200"}}) {
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    const std::string got = answer(fd, c.head_only);
    EXPECT_TRUE(got.starts_with(c.status)) << c.request << got;
    EXPECT_NE(got.find("\r\n\r\n"), std::string::npos) << c.request << got;
  }
  ::close(fd);
}

// A burst of connections while nothing accepts yet: the queue holds them all (the library's own
// queue of 5 left the rest waiting for a retry a second later, or reset them).
// Two requests handed over back to back while one worker is idle: the second gets a thread of its
// own rather than waiting behind the first, however long that one runs.
TEST(LoopbackWorkers, ASecondJobDoesNotWaitBehindALongFirstOne) {
  Workers workers(8, 2);
  std::atomic<bool> warmed{false};
  ASSERT_TRUE(workers.submit([&] { warmed = true; }, true));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(warmed && workers.idle() == 1) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(workers.idle(), 1u);
  std::mutex m;
  std::condition_variable cv;
  bool release = false, second = false;
  ASSERT_TRUE(workers.submit([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  }, true));
  ASSERT_TRUE(workers.submit([&] {
    std::lock_guard lock(m);
    second = true;
    cv.notify_all();
  }, true));
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return second; })) << "the second job waited";
    release = true;
  }
  cv.notify_all();
  workers.stop();
}

TEST(LoopbackBacklog, ABurstOfConnectionsIsQueuedWhole) {
  EXPECT_GE(listen_backlog(), SOMAXCONN);
  for (bool any_port : {true, false}) {
    SCOPED_TRACE(any_port ? "bind_to_any_port" : "bind_to_port");
    LoopbackServer server;
    int port = 0;
    if (any_port) {
      port = server.bind_to_any_port("127.0.0.1");
    } else {
      port = testkit::free_port();
      ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
    }
    ASSERT_GT(port, 0);
    constexpr int kBurst = 200;
    std::vector<pollfd> fds;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kBurst; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
      fds.push_back({fd, POLLOUT, 0});
    }
    // Every handshake completes at once; a refused one would still be pending when this ends.
    auto until = std::chrono::steady_clock::now() + 5s;
    int connected = 0;
    std::vector<bool> done(fds.size(), false);
    while (connected < kBurst && std::chrono::steady_clock::now() < until) {
      ::poll(fds.data(), fds.size(), 100);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (done[i] || !(fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
        done[i] = true;
        fds[i].events = 0;
        if (err == 0) ++connected;
      }
    }
    EXPECT_EQ(connected, kBurst);
    for (auto& p : fds) ::close(p.fd);
  }
}

}  // namespace
}  // namespace velk::net
