/*
 * Drives the websocket client against a stub server and, for TLS, against websockify child
 * processes in front of a small echo server. The client's callbacks run only while the test's own
 * thread turns the io_context, so the helpers start an operation, pump the context until the
 * callback has stored its result, and return that result as a plain value. Errors are compared by
 * their exact text where the client chooses the words, and only by presence or prefix where the
 * system or the TLS library does.
 */
#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <thread>

#include "testkit/child_process.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/raw_connection.hpp"

namespace velk::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the context until `done` holds (or 20 s pass); true when it held.
bool run_until(asio::io_context& ioc, const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // A context that ran out of work stays stopped, and run_for would then return at once without
    // running handlers added later; restart clears that state before every slice.
    ioc.restart();
    // Short slices let the loop look at conditions that no handler of this context changes, such
    // as the frames the peer has recorded.
    ioc.run_for(10ms);
  }
  // Asked once more, so a condition met during the last slice counts even though the deadline has
  // passed.
  return done();
}

// Leaves connect_limit and max_message at their defaults; the tests that use it vary only the
// address, headers and subprotocol.
WsRequest at(std::string url, Headers headers = {}, std::string subprotocol = {}) {
  WsRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.subprotocol = std::move(subprotocol);
  return r;
}

std::expected<std::shared_ptr<WsConnection>, std::string> connect(asio::io_context& ioc, WsRequest request) {
  // The outer optional tells "not called back yet" from "called back with an error", which the
  // inner expected holds.
  std::optional<std::expected<std::shared_ptr<WsConnection>, std::string>> result;
  WsConnection::connect(ioc, std::move(request), [&](auto r) { result = std::move(r); });
  // The "test: " prefix marks a timeout of the helper, so it cannot be mistaken for one of the
  // client's own error texts.
  if (!run_until(ioc, [&] { return result.has_value(); })) return std::unexpected(std::string("test: no answer"));
  return *result;
}

std::expected<WsMessage, std::string> read_one(asio::io_context& ioc, WsConnection& conn) {
  std::optional<std::expected<WsMessage, std::string>> got;
  conn.read([&](auto m) { got = std::move(m); });
  if (!run_until(ioc, [&] { return got.has_value(); })) return std::unexpected(std::string("test: nothing read"));
  return *got;
}

TEST(WsAddress, ReadsOnlyWebsocketAddresses) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host, port, target;
  } cases[] = {
      {"ws://127.0.0.1:8080/api/pc/ws", true, false, "127.0.0.1", "8080", "/api/pc/ws"},
      {"wss://velk.app/api/pc/vnc/a1?x=1", true, true, "velk.app", "443", "/api/pc/vnc/a1?x=1"},
      {"ws://host", true, false, "host", "80", "/"},
      {"WSS://[::1]:9/x", true, true, "::1", "9", "/x"},
      {"ws://h?token=a", true, false, "h", "80", "/?token=a"},
      {"http://h/x", false, false, "", "", ""},
      {"ws://", false, false, "", "", ""},
      {"ws://:80/x", false, false, "", "", ""},
      {"ws://u@h/x", false, false, "", "", ""},
      {"ws://h:0/x", false, false, "", "", ""},
      {"ws://h:99999/x", false, false, "", "", ""},
      {"ws://h/a b", false, false, "", "", ""},
      {"https://h", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto a = parse_ws_url(c.url);
    ASSERT_EQ(a.has_value(), c.ok) << c.url;
    // A refused address has no parts to compare; the empty fields in those rows are only fillers.
    if (!a) continue;
    EXPECT_EQ(a->tls, c.tls) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
  }
}

TEST(WsConnection, CarriesTextAndBinaryBothWaysWithTheRequestHeaders) {
  testkit::CloudLinkStub stub;
  stub.ws_route("/echo", {}, "binary");
  asio::io_context ioc;
  WsRequest request;
  request.url = "ws://127.0.0.1:" + std::to_string(stub.port()) + "/echo?token=t1";
  request.headers = {{"authorization", "Bearer abc"}};
  request.subprotocol = "binary";
  auto conn = connect(ioc, request);
  ASSERT_TRUE(conn) << conn.error();
  auto peer = stub.wait_peer("/echo");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().header("authorization"), "Bearer abc");
  EXPECT_EQ(peer->request().header("sec-websocket-protocol"), "binary");
  EXPECT_EQ(peer->request().param("token"), "t1");

  // The length is explicit because the literal starts with a zero byte, at which the plain
  // constructor would stop and give an empty string. The eight bytes are 00, 01, ff, a space and
  // "zero"; the space also ends the hex escape.
  const std::string bytes("\x00\x01\xff zero", 8);
  (*conn)->send({WsKind::text, R"({"type":"hello"})"});
  (*conn)->send({WsKind::binary, bytes});
  // Both sends were made without waiting for the first to finish, so the order of the two frames
  // checks the client's write queue.
  ASSERT_TRUE(run_until(ioc, [&] { return peer->frames().size() == 2; }));
  auto frames = peer->frames();
  EXPECT_FALSE(frames[0].binary);
  EXPECT_EQ(frames[0].data, R"({"type":"hello"})");
  EXPECT_TRUE(frames[1].binary);
  EXPECT_EQ(frames[1].data, bytes);

  peer->send_binary(bytes);
  peer->send_text("hi");
  // The first star unwraps the expected, the second the shared pointer. Both messages were sent
  // before this read, so the two reads must hand them out singly and in order.
  auto first = read_one(ioc, **conn);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->kind, WsKind::binary);
  EXPECT_EQ(first->data, bytes);
  auto second = read_one(ioc, **conn);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->kind, WsKind::text);
  EXPECT_EQ(second->data, "hi");
}

TEST(WsConnection, AnswersAPingWithItsPayloadWhileReading) {
  testkit::CloudLinkStub stub;
  stub.ws_route("/p");
  asio::io_context ioc;
  auto conn = connect(ioc, at("ws://127.0.0.1:" + std::to_string(stub.port()) + "/p"));
  ASSERT_TRUE(conn) << conn.error();
  auto peer = stub.wait_peer("/p");
  ASSERT_TRUE(peer);
  // The read stays pending on purpose: Beast handles control frames only while a read is in
  // progress, so without it the ping would go unanswered.
  bool read_done = false;
  (*conn)->read([&](auto) { read_done = true; });
  peer->send_ping("abc");
  EXPECT_TRUE(run_until(ioc, [&] { return peer->pongs() == std::vector<std::string>{"abc"}; }));
  EXPECT_FALSE(read_done) << "a ping is no message";
}

TEST(WsConnection, ClosesBothWays) {
  testkit::CloudLinkStub stub;
  stub.ws_route("/c");
  asio::io_context ioc;
  const std::string url = "ws://127.0.0.1:" + std::to_string(stub.port()) + "/c";
  // Ours: the close frame reaches the peer after what was queued before it.
  auto conn = connect(ioc, at(url));
  ASSERT_TRUE(conn) << conn.error();
  auto peer = stub.wait_peer("/c");
  ASSERT_TRUE(peer);
  // An optional, because success is reported as an empty string and must still differ from a
  // callback that has not run.
  std::optional<std::string> closed;
  (*conn)->send({WsKind::text, "last"});
  (*conn)->close([&](std::string e) { closed = e; });
  // The closing handshake finishes once the peer's answer is read.
  (*conn)->read([](auto) {});
  ASSERT_TRUE(run_until(ioc, [&] { return closed.has_value(); }));
  EXPECT_TRUE(peer->wait([&] { return peer->close_frame_received(); }));
  EXPECT_EQ(peer->frames().back().data, "last");

  // Theirs: the next read ends as "closed"; so does a dropped connection.
  for (bool drop : {false, true}) {
    auto again = connect(ioc, at(url));
    ASSERT_TRUE(again) << again.error();
    // The first half of the test already used one connection to this route, so the two of this
    // loop are numbers 1 and 2, counted from zero.
    auto p = stub.wait_peer("/c", drop ? 2 : 1);
    ASSERT_TRUE(p);
    // One peer sends a close frame, the other just ends the connection; the reader must see the
    // same text for both.
    drop ? p->drop() : p->close();
    auto got = read_one(ioc, **again);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "closed") << drop;
    EXPECT_TRUE((*again)->broken());
  }
}

TEST(WsConnection, RefusalsAndBadRequestsGiveTheirTexts) {
  testkit::CloudLinkStub stub;
  // A handler that returns a reply answers the upgrade request with it, here a 401 instead of a
  // switch to websocket.
  stub.ws_route("/auth", [](const testkit::RecordedRequest&) -> std::optional<testkit::Reply> {
    return testkit::json_reply({{"error", "unauthorized"}}, 401);
  });
  const std::string base = "ws://127.0.0.1:" + std::to_string(stub.port());
  const int closed_port = testkit::free_port();
  struct Case {
    WsRequest request;
    std::string error;  // exact, or "*" for any text
  } cases[] = {
      {at(base + "/auth"), "websocket handshake refused: 401 Unauthorized"},
      {at(base + "/none"), "websocket handshake refused: 404 Not Found"},
      {at("http://127.0.0.1/x"), "invalid websocket address"},
      {at(base + "/auth", {{"authorization", "Bearer a\nb"}}), "token"},
      {at(base + "/auth", {{"authorization", std::string("Bearer \x7f")}}), "token"},
      {at("ws://127.0.0.1:" + std::to_string(closed_port) + "/x"), "*"},
  };
  asio::io_context ioc;
  // The two rows with a line break and a DEL in the header expect "token" and not the 401 this
  // route gives, so they must fail before the server's answer counts. The closed port's text comes
  // from the system and is only required to be non-empty.
  for (const auto& c : cases) {
    auto got = connect(ioc, c.request);
    ASSERT_FALSE(got) << c.request.url;
    if (c.error == "*") {
      EXPECT_FALSE(got.error().empty());
    } else {
      EXPECT_EQ(got.error(), c.error) << c.request.url;
    }
  }
  EXPECT_TRUE(header_value_ok("Bearer a\tb"));
}

// wss against websockify with a certificate of a CA made for the test: the name is checked.
TEST(WsConnection, SpeaksTlsAndChecksTheServersName) {
  testkit::CertFolder certs("velk-wss");
  ASSERT_TRUE(certs.ready()) << "the openssl program is needed";
  // A TCP echo server behind websockify.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it back
  // into the same structure, from which echo_port is read.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(listener, 4);
  const int echo_port = ntohs(a.sin_port);
  // Serves a single connection and then ends; the loop inside stops when read returns 0 at the end
  // of the stream or -1 on an error.
  std::thread echo([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(fd, buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  // Both servers use the same port number on different loopback addresses, so the two attempts
  // differ in the name to check and not in the certificate.
  const int port = testkit::free_port();
  testkit::Child websockify({"websockify", "--ssl-only", "--cert", certs.cert().string(), "--key", certs.key().string(),
                             "127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(echo_port)},
                            certs.dir() / "websockify.log");
  // The same server on 127.0.0.2, which the certificate does not name.
  testkit::Child other({"websockify", "--ssl-only", "--cert", certs.cert().string(), "--key", certs.key().string(),
                        "127.0.0.2:" + std::to_string(port), "127.0.0.1:" + std::to_string(echo_port)},
                       certs.dir() / "websockify2.log");
  ASSERT_TRUE(websockify.started() && other.started()) << "websockify is needed";
  ASSERT_TRUE(testkit::wait_for([&] { return testkit::port_open(port); }));

  asio::io_context ioc;
  // Without the test CA among the trusted roots the server is not believed.
  auto untrusted = connect(ioc, at("wss://localhost:" + std::to_string(port) + "/"));
  // This attempt has to come before SSL_CERT_FILE is set below, which makes the test's CA trusted.
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("TLS: ")) << untrusted.error();
  ::setenv("SSL_CERT_FILE", certs.ca().c_str(), 1);
  // A trusted certificate for another name is refused too.
  std::optional<std::string> wrong;
  // The second server may not be listening yet. A refused TCP connection gives a text without
  // "TLS: " and is tried again; a connection that succeeds ends the wait too, and the checks after
  // it then fail.
  testkit::wait_for([&] {
    auto got = connect(ioc, at("wss://127.0.0.2:" + std::to_string(port) + "/"));
    if (got) return true;
    wrong = got.error();
    return wrong->starts_with("TLS: ");
  });
  ASSERT_TRUE(wrong) << "the second server answered";
  EXPECT_TRUE(wrong->starts_with("TLS: ")) << *wrong;
  auto conn = connect(ioc, at("wss://localhost:" + std::to_string(port) + "/", {}, "binary"));
  ASSERT_TRUE(conn) << conn.error();
  (*conn)->send({WsKind::binary, "ping over tls"});
  std::string echoed;
  // The echo passes through a TCP stream, which keeps no message borders, so the 13 bytes may come
  // back in more than one frame.
  while (echoed.size() < 13) {
    auto got = read_one(ioc, **conn);
    ASSERT_TRUE(got) << got.error();
    echoed += got->data;
  }
  EXPECT_EQ(echoed, "ping over tls");
  (*conn)->drop();
  ::unsetenv("SSL_CERT_FILE");
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  // Joined only after the drop, which ends the relayed stream and so the read loop, and after the
  // shutdown, which wakes an accept that is still waiting.
  echo.join();
}

}  // namespace
}  // namespace velk::net
