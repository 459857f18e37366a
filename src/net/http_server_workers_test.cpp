// The loopback server's workers: a burst of clients takes many threads, and once the burst is
// over the idle ones end again, down to the few it keeps.
#include "net/http_server.hpp"
#include "net/http_server_loop.hpp"
#include "testkit/raw_connection.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::net {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits until `done` holds or `limit` passed; the last answer of `done`.
template <class F>
bool wait_until(F done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string read_to_end(int fd) {
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char piece[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    got.append(piece, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(LoopbackWorkers, ThreadsFallBackAfterABurstOfClients) {
  ServerLimits limits;
  limits.worker_idle = 300ms;
  limits.kept_workers = 2;
  LoopbackServer server(limits);
  std::mutex m;
  std::condition_variable cv;
  std::size_t inside = 0;
  bool release = false;
  server.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::unique_lock lock(m);
      ++inside;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return release; });
    }
    res.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  ASSERT_TRUE(wait_until([&] { return server.is_running(); }, 30s));
  const std::size_t before = thread_count();

  constexpr int kClients = 300;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = testkit::connect_loopback(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(testkit::send_all(fd, "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  }
  {
    // Many requests held at once: each holds a worker of its own.
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return inside >= 100; })) << inside << " requests inside";
  }
  const std::size_t peak = thread_count();
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  int answered = 0;
  for (int fd : fds) {
    if (read_to_end(fd).starts_with("HTTP/1.1 200")) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(answered, kClients);
  EXPECT_GE(peak, before + 100);

  const bool fell_back = wait_until([&] { return thread_count() <= before + limits.kept_workers; }, 30s);
  const std::size_t after = thread_count();
  EXPECT_TRUE(fell_back) << "threads: " << before << " before, " << peak << " at the peak, " << after << " after";
  std::printf("threads: %zu before the burst, %zu at its peak, %zu once idle\n", before, peak, after);
  server.stop();
  serving.join();
}

// The same for the workers alone: the threads a burst of jobs started end once idle, down to the
// number kept, and a later job still finds a thread.
TEST(LoopbackWorkers, IdleThreadsEndDownToTheKeptOnes) {
  Workers workers(64, 4, 100ms, 3);
  std::mutex m;
  std::condition_variable cv;
  std::size_t inside = 0;
  bool release = false;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(workers.submit([&] {
      std::unique_lock lock(m);
      ++inside;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return release; });
    }, true));
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return inside == 40; }));
    EXPECT_GE(workers.threads(), 40u);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(wait_until([&] { return workers.threads() == 3; }, 30s)) << workers.threads();
  std::mutex done_m;
  std::condition_variable done_cv;
  bool ran = false;
  ASSERT_TRUE(workers.submit([&] {
    std::lock_guard lock(done_m);
    ran = true;
    done_cv.notify_all();
  }, true));
  std::unique_lock lock(done_m);
  EXPECT_TRUE(done_cv.wait_for(lock, 30s, [&] { return ran; }));
  lock.unlock();
  workers.stop();
}

}  // namespace
}  // namespace velk::net
