#include "ssh_tunnel/tunnel.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testkit/cloud_stub.hpp"
#include "testkit/descriptors.hpp"
#include "testkit/raw_connection.hpp"
#include "testkit/skip.hpp"

namespace velk::ssh_tunnel {
namespace {

using namespace std::chrono_literals;

// Reads until `want` bytes came, the peer ended the stream or 20 s passed; `ended` says whether
// the end of the stream was seen.
std::string read_bytes(int fd, std::size_t want, bool* ended = nullptr) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  if (ended) *ended = false;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether the stream ends without a byte more.
bool ends(int fd) {
  bool ended = false;
  const std::string rest = read_bytes(fd, 1, &ended);
  return ended && rest.empty();
}

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override { stub_.ws_route("/api/pc/ssh"); }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  Params params(std::uint64_t epoch = 0) {
    return {"ws://127.0.0.1:" + std::to_string(stub_.port()) + "/api/pc/ssh", "tok-1", [epoch] { return epoch; }};
  }
  int client(std::uint16_t port) {
    const int fd = testkit::connect_loopback(port);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }

  testkit::CloudLinkStub stub_;
  std::vector<int> fds_;
};

TEST_F(Tunnel, BytesTravelUnchangedBothWaysAndOnlyBinaryMessagesReachTheClient) {
  auto port = start(params(7));
  ASSERT_TRUE(port) << port.error();
  const int fd = client(port->port);
  auto peer = stub_.wait_peer("/api/pc/ssh");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().header("authorization"), "Bearer tok-1");
  EXPECT_EQ(peer->request().header("x-velk-epoch"), "7");
  EXPECT_EQ(peer->request().header("sec-websocket-protocol"), "");

  // One read of five bytes is one binary message of exactly those bytes.
  ASSERT_TRUE(testkit::send_all(fd, "SSH-2"));
  ASSERT_TRUE(peer->wait([&] { return !peer->frames().empty(); }));
  auto frames = peer->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].binary);
  EXPECT_EQ(frames[0].data, "SSH-2");

  // Text from the cloud is skipped; a binary message beyond the read buffer arrives whole.
  std::string big(kReadBuffer * 3 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  peer->send_text("not for ssh");
  peer->send_binary(big);
  peer->send_binary("tail");
  EXPECT_EQ(read_bytes(fd, big.size() + 4), big + "tail");

  // The client closes its side: a close frame goes to the cloud and the connection ends.
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(peer->wait([&] { return peer->close_frame_received(); }));
  EXPECT_TRUE(peer->wait([&] { return peer->ended(); }));
  EXPECT_TRUE(ends(fd));
}

TEST_F(Tunnel, ConnectionsAreIndependentAndTheCloudsEndReachesTheClient) {
  auto port = start(params());
  ASSERT_TRUE(port) << port.error();
  const int a = client(port->port);
  auto peer_a = stub_.wait_peer("/api/pc/ssh");
  ASSERT_TRUE(peer_a);
  const int b = client(port->port);
  auto peer_b = stub_.wait_peer("/api/pc/ssh", 1);
  ASSERT_TRUE(peer_b);
  // No epoch known: no epoch header.
  EXPECT_FALSE(peer_b->request().has_header("x-velk-epoch"));

  // The cloud ends the first: its client reads the end, the second goes on.
  peer_a->close();
  EXPECT_TRUE(ends(a));
  ASSERT_TRUE(testkit::send_all(b, "still here"));
  ASSERT_TRUE(peer_b->wait([&] { return !peer_b->frames().empty(); }));
  EXPECT_EQ(peer_b->frames()[0].data, "still here");
  peer_b->send_binary("answer");
  EXPECT_EQ(read_bytes(b, 6), "answer");
  EXPECT_FALSE(peer_b->ended());
}

// Signing out stops the tunnel: every tunnelled connection ends at once on both sides, and the
// port takes no new one.
TEST_F(Tunnel, StopEndsEveryConnectionAndThePort) {
  auto tunnel = start(params());
  ASSERT_TRUE(tunnel) << tunnel.error();
  const int fd = client(tunnel->port);
  auto peer = stub_.wait_peer("/api/pc/ssh");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testkit::send_all(fd, "SSH-2"));
  ASSERT_TRUE(peer->wait([&] { return !peer->frames().empty(); }));
  tunnel->stop();
  tunnel->stop();
  EXPECT_TRUE(ends(fd));
  EXPECT_TRUE(peer->wait([&] { return peer->ended(); }));
  const int late = testkit::connect_loopback(tunnel->port);
  if (late >= 0) {
    fds_.push_back(late);
    EXPECT_TRUE(ends(late));
  }
  EXPECT_EQ(stub_.peers("/api/pc/ssh").size(), 1u);
}

// A program the program starts holds none of the tunnel's sockets: its listener, a connection it
// accepted and the websocket it opened for that connection are close-on-exec.
TEST_F(Tunnel, ItsSocketsAreCloseOnExec) {
  auto tunnel = start(params());
  ASSERT_TRUE(tunnel) << tunnel.error();
  const int fd = client(tunnel->port);
  auto peer = stub_.wait_peer("/api/pc/ssh");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testkit::send_all(fd, "SSH-2"));
  ASSERT_TRUE(peer->wait([&] { return !peer->frames().empty(); }));  // the whole way is open
  std::string inherited;
  for (const auto& s : testkit::inheritable_tcp_sockets()) {
    if (s.local_port == tunnel->port) {
      inherited += "descriptor " + std::to_string(s.fd) + (s.peer_port == 0 ? ": the listener\n" : ": an accepted connection\n");
    } else if (s.peer_port == stub_.port()) {
      inherited += "descriptor " + std::to_string(s.fd) + ": the websocket to the cloud\n";
    }
  }
  EXPECT_EQ(inherited, "");
  tunnel->stop();
}

TEST_F(Tunnel, SetUpFailuresAreLoggedAndCloseTheClient) {
  stub_.ws_route("/refused", [](const testkit::RecordedRequest&) {
    testkit::Reply no;
    no.status = 401;
    return std::optional<testkit::Reply>(no);
  });
  const std::string base = "127.0.0.1:" + std::to_string(stub_.port());
  struct Case {
    Params params;
    std::string line;
  };
  const Case cases[] = {
      {{"ws://" + base + "/refused", "tok-1", {}}, "[VELK][SYNC] Tunnel: websocket handshake refused"},
      {{"ws://" + base + "/api/pc/ssh", "tok\n-1", {}}, "[VELK][SYNC] Tunnel: token\n"},
      {{"https://" + base + "/api/pc/ssh", "tok-1", {}}, "[VELK][SYNC] Tunnel: invalid websocket address\n"},
      // The token never goes out in the clear beyond this computer.
      {{"ws://cloud.example/api/pc/ssh", "tok-1", {}}, "[VELK][SYNC] Tunnel: not https: ws://cloud.example"},
  };
  for (const auto& c : cases) {
    auto port = start(c.params);
    ASSERT_TRUE(port) << port.error();
    ::testing::internal::CaptureStderr();
    const int fd = client(port->port);
    const bool closed = ends(fd);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed) << c.line;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  // Nothing reached the tunnel's route with a bad token.
  EXPECT_TRUE(stub_.peers("/api/pc/ssh").empty());
}

TEST_F(Tunnel, AnotherUsersConnectionGetsNothing) {
  if (::geteuid() != 0) VELK_SKIP_OR_FAIL() << "connecting as another user needs root";
  auto port = start(params());
  ASSERT_TRUE(port) << port.error();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A stranger (nobody) connects and reports what it read: "E" for the end of the stream (or a
    // reset) without a byte, "D" for data, "T" when nothing happened. Only system calls here:
    // other threads of this process may hold locks.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = testkit::connect_loopback(port->port);
    if (fd < 0) ::_exit(3);
    (void)testkit::send_all(fd, "SSH-2.0-stranger\r\n");
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    const char mark = ::poll(&p, 1, 20000) != 1 ? 'T' : ::read(fd, &byte, 1) <= 0 ? 'E' : 'D';
    (void)!::write(fds[1], &mark, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char mark = 0;
  EXPECT_EQ(::read(fds[0], &mark, 1), 1);
  ::close(fds[0]);
  EXPECT_EQ(mark, 'E');
  EXPECT_TRUE(stub_.peers("/api/pc/ssh").empty());

  // This user's own connection still goes through.
  client(port->port);
  EXPECT_TRUE(stub_.wait_peer("/api/pc/ssh"));
}

}  // namespace
}  // namespace velk::ssh_tunnel
