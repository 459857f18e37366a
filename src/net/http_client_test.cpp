/*
 * Drives the HTTP client over real loopback connections and checks what comes back, and in some
 * tests what the server received. Most tests script a reply on a stub server, aim a request at its
 * base_url(), and read the answer whole through fetch or piece by piece through an Exchange. A
 * transport failure arrives as an error with a kind and a message, while an HTTP status such as
 * 404 is an ordinary result. The connection reuse test runs its own LoopbackServer, since it has
 * to see the client's port for each request.
 */
#include "net/http_client.hpp"

#include "net/http_server.hpp"
#include "net/http_upload.hpp"
#include "testkit/stub_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <mutex>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velk::net {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;
using testkit::StubServer;

TEST(HttpClient, PostsJsonAndReadsStatusHeadersAndBody) {
  StubServer stub;
  Reply reply = testkit::json_reply({{"ok", true}}, 201);
  reply.headers.emplace_back("X-Thing", "v1");
  stub.script("POST", "/echo", reply);

  Request req = json_post(stub.base_url() + "/echo", {{"b", 2}, {"a", 1}});
  req.headers.push_back({"Authorization", "Bearer k"});
  auto res = fetch(req, Limits{});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  // The stub sent "X-Thing"; finding it under two other spellings pins that header lookup ignores
  // case. The null check comes first because the next line dereferences the pointer.
  ASSERT_NE(find_header(res->headers, "x-thing"), nullptr);
  EXPECT_EQ(*find_header(res->headers, "X-THING"), "v1");
  EXPECT_EQ(nlohmann::json::parse(res->body)["ok"], true);

  auto got = stub.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer k");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  // The keys were given as b, a but go out as a, b: nlohmann::json keeps object keys sorted, so
  // the exact text can be compared.
  EXPECT_EQ(got[0].body, R"({"a":1,"b":2})");
}

// A body made while it is sent arrives whole, announced by its length or chunked; an error of the
// source ends the exchange with the source's own text.
TEST(HttpClient, BodyFromASourceIsSentPieceByPiece) {
  // Runs once with the length known (3 + 4 + 2 = 9 bytes) and once without one, where the body has
  // to go out with no Content-Length.
  for (std::optional<std::uint64_t> size : {std::optional<std::uint64_t>(9), std::optional<std::uint64_t>()}) {
    StubServer stub;
    stub.script("POST", "/blob", testkit::text_reply("stored", 201));
    // The empty piece is how the source says the body is over. A further call would make at()
    // throw, so this also checks that the source is not asked again after its end.
    std::vector<std::string> pieces = {"abc", "defg", "hi", ""};
    std::size_t next = 0;
    Request req;
    req.method = "POST";
    req.url = stub.base_url() + "/blob";
    auto res = fetch_with_body(
        req, [&]() -> std::expected<std::string, std::string> { return pieces.at(next++); }, size, Limits{});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 201);
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].body, "abcdefghi");
    EXPECT_EQ(stub.requests()[0].has_header("content-length"), size.has_value());
  }
  StubServer stub;
  stub.script("POST", "/blob", testkit::text_reply("stored", 201));
  Request req;
  req.method = "POST";
  req.url = stub.base_url() + "/blob";
  int calls = 0;
  auto res = fetch_with_body(
      req,
      [&]() -> std::expected<std::string, std::string> {
        // The first call succeeds, so the failure comes with the body already begun, not before
        // there was anything to send.
        if (calls++ == 0) return std::string("abc");
        return std::unexpected("part file vanished");
      },
      std::nullopt, Limits{});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "part file vanished");
}

// A HEAD answer with a length and no body ends with its status, not with the time limit while
// waiting for a body that never comes.
TEST(HttpClient, HeadEndsWithoutABody) {
  StubServer stub;
  stub.script("HEAD", "/there", testkit::text_reply("a body the answer only announces", 200));
  Request req;
  req.method = "HEAD";
  req.url = stub.base_url() + "/there";
  Limits limits;
  limits.total = 5s;
  auto res = fetch(req, limits);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  // No reply is scripted for this path. The stub's 404 also has to end without a body, and it
  // counts as a result, not as an error.
  req.url = stub.base_url() + "/missing";
  auto missing = fetch(req, limits);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, StreamsPiecesInOrderAndEnds) {
  StubServer stub;
  Reply reply;
  reply.content_type = "text/event-stream";
  reply.chunked = true;
  reply.chunks = {"one ", "two ", "three"};
  reply.chunk_delay = 10ms;
  stub.script("GET", "/s", reply);

  Limits limits;
  limits.idle = 2s;
  auto ex = Exchange::start(Request{"GET", stub.base_url() + "/s", {}, {}}, limits);
  ASSERT_TRUE(ex) << ex.error().message;
  EXPECT_EQ((*ex)->status(), 200);
  ASSERT_NE((*ex)->header("content-type"), nullptr);
  std::string all;
  int pieces = 0;
  while (true) {
    auto chunk = (*ex)->next_chunk();
    ASSERT_TRUE(chunk) << chunk.error().message;
    // There are two levels here: the outer value is missing on an error, the inner one at the
    // regular end. An empty string is therefore not an end mark, which the next check holds to.
    if (!*chunk) break;
    EXPECT_FALSE((*chunk)->empty());
    all += **chunk;
    ++pieces;
  }
  EXPECT_EQ(all, "one two three");
  // Only the joined text is fixed. TCP may merge or split what the server wrote, so three chunks
  // need not come out as three pieces.
  EXPECT_GE(pieces, 1);
}

TEST(HttpClient, StreamedCallbackSeesNdjsonLines) {
  testkit::OllamaStub stub;
  stub.push_chat(testkit::OllamaStub::ndjson_reply({{{"message", {{"content", "a"}}}}, {{"done", true}}}));
  std::string all;
  Limits limits;
  limits.idle = 2s;
  auto res = fetch_streamed(json_post(stub.base_url() + "/api/chat", {{"model", "x"}}), limits,
                            [&](std::string_view piece) {
                              all += piece;
                              return true;
                            });
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  // Each JSON value is followed by a newline, the last one included, and the callback's pieces
  // join to exactly these bytes wherever they were cut.
  EXPECT_EQ(all, "{\"message\":{\"content\":\"a\"}}\n{\"done\":true}\n");
  EXPECT_EQ(stub.chat_requests().at(0).json()["model"], "x");
}

struct TimeoutCase {
  const char* name;
  Reply reply;
  Limits limits;
  // True when the error must come from Exchange::start itself, false when the start succeeds and
  // the later read_all fails.
  bool fail_on_start;
  ErrorKind kind;
};

TEST(HttpClient, EachLimitEndsItsOwnWait) {
  Reply slow_head = testkit::json_reply({{"x", 1}});
  slow_head.head_delay = 30s;
  Reply stalled;
  stalled.chunked = true;
  stalled.chunks = {"first"};
  stalled.stall = true;

  // Each Limits changes a single field, so the error kind shows which limit fired. The waits they
  // cut are far longer: the head is held back for 30 s against a limit of 150 ms.
  Limits head;
  head.head = 150ms;
  Limits idle;
  idle.idle = 150ms;
  Limits total;
  total.total = 300ms;

  // The idle and total rows share one stalled reply, whose head and first chunk arrive at once.
  // Only the limit differs, so the client must tell silence between bytes from the time of the
  // whole exchange.
  std::vector<TimeoutCase> cases = {
      {"head", slow_head, head, true, ErrorKind::head_timeout},
      {"idle", stalled, idle, false, ErrorKind::idle_timeout},
      {"total", stalled, total, false, ErrorKind::timeout},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer stub;
    stub.script("GET", "/t", c.reply);
    auto ex = Exchange::start(Request{"GET", stub.base_url() + "/t", {}, {}}, c.limits);
    if (c.fail_on_start) {
      ASSERT_FALSE(ex);
      EXPECT_EQ(ex.error().kind, c.kind);
      EXPECT_TRUE(ex.error().is_timeout());
      continue;
    }
    ASSERT_TRUE(ex) << ex.error().message;
    auto body = (*ex)->read_all();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, c.kind) << body.error().message;
  }
}

TEST(HttpClient, RefusedConnectionIsToldApart) {
  int port = 0;
  {
    // The stub lives only long enough to be given a port. Once this scope ends nothing listens
    // there, so the connection attempt is refused instead of timing out.
    StubServer stub;
    port = stub.port();
  }
  auto res = fetch(Request{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}}, Limits{});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::connection_refused) << res.error().message;
  EXPECT_FALSE(res.error().message.empty());
}

TEST(HttpClient, StopTokenCancelsAWaitWithoutLimit) {
  StubServer stub;
  Reply stalled;
  stalled.chunked = true;
  stalled.chunks = {"a"};
  stalled.stall = true;
  stub.script("GET", "/t", stalled);
  std::stop_source source;
  auto ex = Exchange::start(Request{"GET", stub.base_url() + "/t", {}, {}}, Limits{}, source.get_token());
  ASSERT_TRUE(ex);
  // The stop may land before read_all begins or while it waits, and both must end as cancelled.
  // Declared last of the three, the jthread joins before the exchange and the stop source it
  // refers to are destroyed.
  std::jthread stopper([&] { source.request_stop(); });
  auto body = (*ex)->read_all();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::cancelled);
}

TEST(HttpClient, BodyBeyondTheBoundIsRefused) {
  StubServer stub;
  stub.script("GET", "/big", testkit::text_reply(std::string(5000, 'x')));
  Limits limits;
  // The body has 5000 bytes against a bound of 1000. The result must be an error, not the first
  // 1000 bytes passed off as an answer.
  limits.max_body = 1000;
  auto res = fetch(Request{"GET", stub.base_url() + "/big", {}, {}}, limits);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::too_large);
}

TEST(HttpClient, PrivateChannelAllowsHttpsAndLoopbackOnly) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://api.openai.com/v1/chat/completions", true},
      {"HTTPS://example.org", true},
      {"http://127.0.0.1:8080/v1", true},
      {"http://127.9.9.9/x", true},
      {"http://localhost:11434", true},
      {"http://[::1]:80/x", true},
      {"http://example.org/v1", false},
      {"http://127.0.0.1.evil.org/v1", false},
      {"http://user@127.0.0.1@evil.org/", false},
      {"http://10.0.0.2/", false},
      {"ftp://127.0.0.1/", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_channel(c.url), c.ok) << c.url;
  // User info, port, path and query are dropped and the host is lowercased.
  EXPECT_EQ(url_host("https://User@API.Example.org:443/x?y"), "api.example.org");
}

// An exchange read to its end leaves its connection for the next one with the same server (a
// provider call connects, and shakes hands, once); one cut off before its end does not.
TEST(HttpClient, FinishedExchangesLeaveTheirConnectionForTheNext) {
  LoopbackServer server;
  std::mutex mutex;
  std::vector<int> ports;  // the client's side of each request's connection
  std::atomic<bool> let_go{false};
  server.Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    {
      // The lock covers only the push, so it is not held while the cut reply below waits for the
      // client.
      std::lock_guard lock(mutex);
      ports.push_back(req.remote_port);
    }
    if (req.get_param_value("n") != "cut") {
      res.set_content(std::string(10, 'x'), "text/plain");
      return;
    }
    // The body's first piece, then its end only once the client has let the exchange go: the
    // connection is cut off mid-body, however fast loopback is.
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      sink.write("xxxx", 4);
      // Waits at most 500 times 10 ms, about 5 s, so the handler ends even if the flag is never
      // set.
      for (int i = 0; i < 500 && !let_go.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sink.done();
      return true;
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until the stop, hence a thread of its own. The port was bound before,
  // so it is already known here.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto get = [&](const std::string& query) {
    Request r;
    r.url = base + "/a" + query;
    return fetch(r, Limits{});
  };
  ASSERT_TRUE(get(""));
  ASSERT_TRUE(get(""));
  {
    // Only the head is read: the connection goes with the exchange.
    Request r;
    r.url = base + "/a?n=cut";
    auto ex = Exchange::start(r, Limits{});
    ASSERT_TRUE(ex);
  }
  // Set only after the scope above has destroyed the exchange. Set earlier, the body could finish
  // and its connection be kept, and the last check would fail.
  let_go = true;
  ASSERT_TRUE(get(""));
  server.stop();
  serving.join();
  std::lock_guard lock(mutex);
  ASSERT_EQ(ports.size(), 4u);
  // With P as the first port, the expected list is P, P, P, Q. The cut request itself still takes
  // over the kept connection; only the request after it needs a new one.
  EXPECT_EQ(ports[1], ports[0]) << "the second request reused the first one's connection";
  EXPECT_EQ(ports[2], ports[0]);
  EXPECT_NE(ports[3], ports[2]) << "a connection cut off is not used again";
}

}  // namespace
}  // namespace velk::net

namespace velk::net {
namespace {

// A pooled connection to a provider is close-on-exec: a program started while it stays open for
// the next request does not get a copy of it.
TEST(HttpClient, PooledConnectionsAreCloseOnExec) {
  testkit::StubServer stub;
  stub.script("GET", "/x", testkit::json_reply({{"ok", true}}));
  auto res = fetch(Request{.method = "GET", .url = stub.base_url() + "/x"}, Limits{});
  ASSERT_TRUE(res) << res.error().message;
  int client_sockets = 0;
  // Linux lists the process's open descriptors here, each named by its number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // Files, pipes and listening sockets have no peer, so getpeername fails for them and they are
    // skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) continue;
    // Client and stub share this process, so both ends of the connection are listed. The client's
    // end is the one whose peer port is the stub's; the stub's end sees the client's port instead.
    if (ntohs(peer.sin_port) != stub.port()) continue;  // the stub's own end, or another
    ++client_sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  // Without this count the loop could find no socket at all and the test would pass having checked
  // nothing.
  EXPECT_GE(client_sockets, 1) << "the connection was not kept for the next request";
}

}  // namespace
}  // namespace velk::net
