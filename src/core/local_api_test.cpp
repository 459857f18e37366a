/*
 * Tests the port choice, the retry waits and the recovery from a taken port. The first two call
 * plain functions driven by environment variables. The third runs the real start against a socket
 * that holds the port: the first try fails and is reported, the socket is closed, and a background
 * retry then serves on the same port. Since that work runs in another task, the test polls
 * local_api_status with a time limit instead of expecting a result at once.
 */
#include "core/local_api.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "llm_client/test_isolation.hpp"
#include "proxy/server.hpp"
#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace velk::core {
namespace {

using namespace std::chrono_literals;

TEST(LocalApiPort, TakesAWholePortNumberFromTheEnvironmentElseTheFixedOne) {
  // An unset variable and an empty one are separate cases; both give the fixed port. 65536 is
  // beyond the range, and "80x" fails because the whole text must be the number.
  struct Case {
    std::optional<const char*> env;
    std::uint16_t port;
  } cases[] = {
      {std::nullopt, 18493}, {"", 18493},       {"20000", 20000}, {"0", 0},         {"65535", 65535},
      {"65536", 18493},      {"-1", 18493},     {"80x", 18493},   {" 8080", 18493}, {"port", 18493},
  };
  for (const auto& c : cases) {
    util::testing::ScopedEnv env("VELK_LOCAL_API_PORT", c.env.value_or(""));
    if (!c.env) ::unsetenv("VELK_LOCAL_API_PORT");
    EXPECT_EQ(local_api_port(), c.port) << c.env.value_or("unset");
  }
}

TEST(LocalApiRetry, WaitsLongerEachTimeUpToAMinute) {
  ::unsetenv("VELK_LOCAL_API_RETRY_MS");
  // 2000 ms doubles per attempt: attempt 4 gives 32000. Attempt 5 would give 64000 and is cut to
  // 60000; higher attempts count as 5, so 500 does not overshift.
  EXPECT_EQ(local_api_retry_delay(0), 2s);
  EXPECT_EQ(local_api_retry_delay(1), 4s);
  EXPECT_EQ(local_api_retry_delay(4), 32s);
  EXPECT_EQ(local_api_retry_delay(5), 60s);
  EXPECT_EQ(local_api_retry_delay(500), 60s);
}

// A socket listening on a free loopback port: another program holding the local API's port.
struct PortHolder {
  int fd = -1;
  std::uint16_t port = 0;
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure port stays 0, which the test checks before going on.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void release() {
    if (fd >= 0) ::close(fd);
    // Marks the socket as closed, so the destructor does not close it a second time after an
    // explicit release.
    fd = -1;
  }
  ~PortHolder() { release(); }
};

template <class F>
bool wait_until(F done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Another program holds the port: the state says so with the port, and once that program lets the
// port go, the local API comes up on it by itself.
TEST(LocalApiStart, ATakenPortIsReportedAndTakenOnceItFrees) {
  util::testing::TempDir tmp;
  llm_client::testing::isolate(tmp.path() / "routing");
  util::testing::ScopedEnv home("HOME", (tmp.path() / "home").string());
  PortHolder holder;
  ASSERT_GT(holder.port, 0);
  util::testing::ScopedEnv port("VELK_LOCAL_API_PORT", std::to_string(holder.port));
  util::testing::ScopedEnv retry("VELK_LOCAL_API_RETRY_MS", "50");
  ::unsetenv("VELK_SANDBOX");
  vault::OpenOptions o;
  o.data_dir = tmp.path() / "data";
  o.protection.key_dir = tmp.path() / "keys";
  o.protection.user_id = "1000";
  o.protection.machine_id = "m";
  AppState state(vault::Vault::open(o));
  EXPECT_EQ(local_api_status(state).state, "starting");

  // The failure is logged by the background task, so the capture spans the wait. try_serve logs
  // while holding the mutex that local_api_status takes, so the line is written before the new
  // state can be seen.
  const std::string logged = util::testing::capture_stderr([&] {
    start_local_api(state);
    EXPECT_TRUE(wait_until([&] { return local_api_status(state).state != "starting"; }, 60s));
  });
  LocalApiStatus taken = local_api_status(state);
  EXPECT_EQ(taken.state, "port_taken");
  EXPECT_EQ(taken.port, holder.port);
  EXPECT_NE(taken.error.find(std::to_string(holder.port)), std::string::npos) << taken.error;
  EXPECT_NE(logged.find("[VELK] Proxy-Server: Proxy-Port " + std::to_string(holder.port) + " belegt"),
            std::string::npos)
      << logged;

  holder.release();
  EXPECT_TRUE(wait_until([&] { return local_api_status(state).state == "running"; }, 60s))
      << local_api_status(state).state;
  LocalApiStatus running = local_api_status(state);
  EXPECT_EQ(running.port, taken.port);
  EXPECT_EQ(running.error, "");
  // Ours now answers there: an unknown path gets the server's empty 404.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(running.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // "Connection: close" asks the server to end the connection, which ends the reading loop below.
  const std::string request = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(running.port) +
                              "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char piece[1024];
  for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) answer.append(piece, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
  std::lock_guard lock(state.local_api.shared->mutex);
  if (state.local_api.shared->server) state.local_api.shared->server->stop();
}

}  // namespace
}  // namespace velk::core
