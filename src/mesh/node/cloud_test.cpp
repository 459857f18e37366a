/*
 * Checks the cloud requests on two levels: the reading of a status and body on its own, as a
 * table, and whole exchanges over real sockets. The exchanges run against a local stub that
 * answers by method and path and records what it was sent, so the tests can look at both ends.
 * Failures are told apart by their text: an HTTP status gives the body's error or an "http_" code,
 * a transport failure gives the client's own words, and a refused address names the address.
 */
#include "mesh/node/cloud.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testkit/cloud_stub.hpp"

namespace velk::mesh {
namespace {

using testkit::json_reply;
using testkit::text_reply;

TEST(ReadJsonAnswer, StatusAndErrorMember) {
  struct Case {
    int status;
    std::string body;
    // A JSON null is a value here and differs from nullopt: 204 with an empty body must succeed
    // with null, while 302 with an empty body must fail.
    std::optional<nlohmann::json> value;  // none: an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {200, R"({"a":1})", nlohmann::json{{"a", 1}}, ""},
      {204, "", nlohmann::json(nullptr), ""},
      {200, "<html>", nlohmann::json(nullptr), ""},
      {200, R"({"error":"kept"})", nlohmann::json{{"error", "kept"}}, ""},
      {404, R"({"error":"no_such_chat"})", std::nullopt, "no_such_chat"},
      {500, "<html>oops</html>", std::nullopt, "http_500"},
      {400, R"({"error":""})", std::nullopt, ""},
      {403, R"({"error":7})", std::nullopt, "http_403"},
      {302, "", std::nullopt, "http_302"},
      {409, R"(["error"])", std::nullopt, "http_409"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto answer = read_json_answer(c.status, c.body);
    if (c.value) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, *c.value);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.error);
    }
  }
}

// Gives each test a stub of its own. Its address has to pass the channel check in send(), or no
// request would reach it.
class CloudRequests : public ::testing::Test {
 protected:
  testkit::CloudLinkStub stub_;
  CloudAccess access() const {
    CloudAccess a;
    a.base = stub_.base_url();
    a.token = "tok-secret";
    a.headers = {{"x-velk-app", "desktop"}};
    return a;
  }
};

TEST_F(CloudRequests, PostSendsTokenHeadersAndBody) {
  stub_.on("POST", "/api/mesh/echo", [](const testkit::RecordedRequest& r) { return json_reply({{"got", r.json()}}); });
  auto answer = cloud_post_json(access(), "/api/mesh/echo?x=1", {{"n", 5}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["got"], nlohmann::json({{"n", 5}}));
  // The stub is asked by path alone; the query "x=1" is looked up apart from it, as a parameter.
  auto sent = stub_.requests_to("/api/mesh/echo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-secret");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("x-velk-app"), "desktop");
  EXPECT_EQ(sent[0].param("x"), "1");
}

TEST_F(CloudRequests, GetAnswersAndFailures) {
  stub_.on("GET", "/ok", [](const testkit::RecordedRequest& r) {
    return json_reply({{"method", r.method}, {"body", r.body}});
  });
  stub_.on("GET", "/gone", [](const testkit::RecordedRequest&) { return json_reply({{"error", "gone_away"}}, 404); });
  stub_.on("GET", "/html", [](const testkit::RecordedRequest&) { return text_reply("<h1>down</h1>", 502, "text/html"); });
  auto ok = cloud_get_json(access(), "/ok");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ((*ok)["method"], "GET");
  // A GET passes no body pointer, so the stub must see an empty body rather than the text null.
  EXPECT_EQ((*ok)["body"], "");
  EXPECT_EQ(cloud_get_json(access(), "/gone").error(), "gone_away");
  EXPECT_EQ(cloud_get_json(access(), "/html").error(), "http_502");
}

TEST_F(CloudRequests, TransportFailuresGiveTheClientsText) {
  // Nobody listens: the client's own error text, not an http_ code.
  CloudAccess closed = access();
  {
    // The stub lives only in this block: its address is kept, but by the time of the request the
    // stub itself is gone.
    testkit::CloudLinkStub gone;
    closed.base = gone.base_url();
  }
  auto refused = cloud_get_json(closed, "/api/mesh/whoami");
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
  // rfind with position 0 can match only at the very start, so this says that the text does not
  // begin with "http_".
  EXPECT_NE(refused.error().rfind("http_", 0), 0u) << refused.error();

  // An answer that never comes ends at the whole exchange's limit: a listener that never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  // The port stays zero, which lets the system choose a free one; getsockname() below reads back
  // which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing calls accept(), yet the system completes the connection for a listening socket. The
  // request therefore gets past connecting and has to be ended by the total limit.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  CloudAccess quick = access();
  quick.base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Far below the default of 20 seconds, so the test ends soon; the connect limit keeps its
  // default.
  quick.total = std::chrono::milliseconds(300);
  auto slow = cloud_get_json(quick, "/slow");
  ::close(silent);
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(slow.error().rfind("http_", 0), 0u) << slow.error();
}

TEST_F(CloudRequests, TokenNeverTravelsInTheClear) {
  CloudAccess remote = access();
  remote.base = "http://cloud.example";
  auto refused = cloud_post_json(remote, "/api/mesh/device", nlohmann::json::object());
  ASSERT_FALSE(refused.has_value());
  // The text holds the base address only, neither the path nor the token.
  EXPECT_EQ(refused.error(), "not https: http://cloud.example");
}

}  // namespace
}  // namespace velk::mesh
