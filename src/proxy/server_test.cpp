/*
 * Runs a real LocalApiServer on a free loopback port and talks to it over HTTP, with stub servers
 * standing in for the OpenAI and OpenRouter endpoints. The fixture opens a vault in a temporary
 * directory, points the model client's paid route at the OpenAI stub and then starts the server
 * with both. A test queues provider replies first, sends its request, and checks the status,
 * headers and body, and often what the stub received. The server and the fixture work on the same
 * settings and client state, so a change through switch_api() or client.set_config() counts
 * without a restart.
 */
#include "proxy/server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "llm_client/catalogue.hpp"
#include "llm_client/rate_gate.hpp"
#include "llm_client/tool_calls.hpp"
#include "net/endpoints.hpp"
#include "proxy/api_token.hpp"
#include "proxy/status.hpp"
#include "proxy/test_support.hpp"
#include "router/router.hpp"
#include "testkit/provider_stubs.hpp"

namespace velk::proxy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::json_reply;

// The escapes are the UTF-8 bytes of the arrow, so the comparison with the response body does not
// depend on how this source file is encoded. The space after the last escape ends it; a hex digit
// there would be read as part of it.
const char* kOff = "VELK: the local interface is switched off (Settings \xE2\x86\x92 Security)";

// Member order matters: the overrides call base_url() on the stubs, so the stubs come first, and
// the server comes last, so it is destroyed before what it uses.
class LocalApi : public testing::ProxyTest {
 protected:
  // The steps build on each other: switch_api() needs the open vault, the model list is scripted
  // before the client is configured and installed, and start() comes last because it hands over
  // both vault and client.
  void SetUp() override {
    llm_client::reset_tool_marks();
    fs::create_directories(data_dir());
    vault::OpenOptions o;
    o.data_dir = tmp.path() / "vault";
    o.protection.key_dir = tmp.path() / "keys";
    o.protection.user_id = "1000";
    o.protection.machine_id = "m";
    vault_ = vault::Vault::open(o);
    switch_api(true);
    // The prices are dollars per token: 0.000002 and 0.000008 make 2 and 8 dollars per million,
    // far below the 1000 set as the price limit further down.
    openrouter.script("GET", testkit::kOpenRouterModelsPath,
                      testkit::openrouter_models_reply({testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1000)}));
    // The paid route through OpenAI: every completion goes to the stub.
    llm_client::ModelConfig cfg;
    cfg.routing_mode = "paid";
    cfg.local_enabled = false;
    cfg.paid_enabled = true;
    cfg.paid_provider = "openai";
    cfg.paid_model = "openai/gpt-4.1";
    cfg.api_keys = {{"openai", "sk-oa"}};
    cfg.paid_api_key = "sk-oa";
    cfg.pricey_usd_per_m = 1000.0;  // the stub's model is never too dear
    client.set_config(cfg);
    router::install(client);
    start();
  }
  // Stops the server while vault, stubs and endpoint overrides still exist, so its thread cannot
  // outlive them. It also holds when SetUp failed early, as resetting an empty pointer does
  // nothing.
  void TearDown() override { server.reset(); }

  // Called by SetUp with the normal limit and again by the body-size test with a small one. Port 0
  // keeps test runs on one machine from colliding; call() asks the server for the port it got. A
  // failed ASSERT in here leaves this helper but not its caller.
  void start(std::size_t max_body = 32u << 20) {
    LocalApiOptions options;
    options.client = client;
    options.data_dir = data_dir();
    options.max_body = max_body;
    server = std::make_unique<LocalApiServer>(*vault_, options);
    auto started = server->start(0);
    ASSERT_TRUE(started) << started.error();
  }
  // Reads the settings, changes one flag and writes the whole back, so the other settings keep
  // their values.
  void switch_api(bool on) {
    auto s = vault_->read();
    s.local_api = on;
    ASSERT_TRUE(vault_->write(s));
  }
  fs::path data_dir() const { return tmp.path() / "data"; }
  // Reads the token file anew on each call instead of keeping the value, so bearer() and chat()
  // send the new token right after a renewal.
  std::string token() { return read_api_token(data_dir()).value_or(""); }

  // Opens a new connection per call. The body and its type matter for POST alone, and a method
  // other than GET, POST or OPTIONS is sent as DELETE, so a misspelt name turns into a DELETE
  // request.
  httplib::Result call(const std::string& method, const std::string& path, httplib::Headers headers = {},
                       const std::string& body = "", const std::string& type = "application/json") {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(std::chrono::seconds(20));
    // Headers is a multimap: adding Host unconditionally would send it twice when a case brings
    // its own, and the foreign-host cases depend on theirs being the one sent.
    if (!headers.count("Host")) headers.emplace("Host", "127.0.0.1:" + std::to_string(server->port()));
    if (method == "GET") return c.Get(path, headers);
    if (method == "POST") return c.Post(path, headers, body, type);
    if (method == "OPTIONS") return c.Options(path, headers);
    return c.Delete(path, headers);
  }
  httplib::Headers bearer() { return {{"Authorization", "Bearer " + token()}}; }
  httplib::Result chat(const json& body) { return call("POST", "/v1/chat/completions", bearer(), body.dump()); }

  testkit::OpenAiStub openai;
  testkit::OpenRouterStub openrouter;
  // Each override redirects the named endpoint to its stub for as long as the fixture lives, so no
  // completion leaves this computer.
  net::endpoints::ScopedOverride r1{"openai", openai.base_url()};
  net::endpoints::ScopedOverride r2{"openrouter", openrouter.base_url()};
  // Empty until SetUp opens it, since the options need the temporary directory's paths.
  std::optional<vault::Vault> vault_;
  std::unique_ptr<LocalApiServer> server;
};

// The rows fix the order by combining faults. A foreign host gets 403 even on an unknown path, so
// the origin test precedes routing. A wrong method without a token gets 405 and not 401, so
// routing precedes the token check. The preflight row has a local origin and still gets 405:
// OPTIONS is just another wrong method.
TEST_F(LocalApi, GuardsDecideInTheirOrder) {
  const std::string good = "Bearer " + token();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"foreign host, API route", "GET", "/health", {{"Host", "evil.example:18493"}, {"Authorization", good}}, 403, "VELK: only local requests are accepted"},
      {"foreign host, unknown path", "GET", "/nothing", {{"Host", "192.168.1.20:18493"}}, 403, "VELK: only local requests are accepted"},
      {"foreign host, callback", "GET", "/oauth/callback", {{"Host", "evil.example"}}, 403, "VELK: only local requests are accepted"},
      {"foreign origin", "POST", "/v1/chat/completions", {{"Origin", "http://evil.example"}, {"Authorization", good}}, 403, "VELK: only local requests are accepted"},
      {"origin null", "GET", "/health", {{"Origin", "null"}, {"Authorization", good}}, 403, "VELK: only local requests are accepted"},
      {"no token", "GET", "/health", {}, 401, "VELK: missing or wrong token"},
      {"wrong token", "GET", "/v1/models", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401, "VELK: missing or wrong token"},
      {"lower-case bearer", "GET", "/v1/models", {{"Authorization", "bearer " + token()}}, 401, "VELK: missing or wrong token"},
      {"unknown path", "GET", "/v2/models", {{"Authorization", good}}, 404, ""},
      {"wrong method, no token needed", "GET", "/v1/chat/completions", {}, 405, ""},
      {"wrong method on models", "POST", "/v1/models", {}, 405, ""},
      {"preflight", "OPTIONS", "/v1/chat/completions", {{"Origin", "http://localhost:3000"}}, 405, ""},
      {"local host names", "GET", "/health", {{"Host", "localhost:18493"}, {"Origin", "http://localhost:3000"}, {"Authorization", good}}, 200, ""},
      {"IPv6 loopback name", "GET", "/health", {{"Host", "[::1]:18493"}, {"Authorization", good}}, 200, ""},
  };
  for (auto& c : cases) {
    auto res = call(c.method, c.path, c.headers, "{}");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    // A 200 here carries the status report, whose content HealthAndModels checks; the rows for it
    // leave the body open.
    if (c.status != 200) {
      EXPECT_EQ(res->body, c.body) << c.name;
    }
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("www-authenticate"), "Bearer") << c.name;
    }
  }
}

TEST_F(LocalApi, SwitchedOffTheApiRoutesAnswerNotFoundAndTheTokenFileIsLeftAlone) {
  switch_api(false);
  // The token is wrong on purpose: a 404 instead of a 401 shows that the switch is tested before
  // the token. Using a made-up value instead of bearer() also keeps the test from going through
  // read_api_token, so the file check below speaks of the server alone.
  auto res = call("GET", "/health", {{"Authorization", "Bearer " + std::string(64, 'a')}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, kOff);
  EXPECT_FALSE(fs::exists(data_dir() / "local-api.token"));
  // The sign-in's return address needs neither the switch nor a token.
  res = call("GET", "/oauth/callback?error=access_denied");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("Sign-in cancelled"), std::string::npos);
  res = call("GET", "/oauth/callback?code=a&code=b");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "Failed to deserialize query string: duplicate field `code`");
  // Switched on again, it takes effect with the next request.
  switch_api(true);
  res = call("GET", "/health", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(LocalApi, HealthAndModels) {
  auto res = call("GET", "/health", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The expected value comes from the fixture's own client at this moment, so the test also
  // requires that the server reports that client's state.
  EXPECT_EQ(json::parse(res->body), llm_status(client));

  res = call("GET", "/v1/models", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"data":[]})") << "no free provider has a key";

  // The configuration is replaced as a whole, so the test starts from the current one and adds the
  // key; a fresh ModelConfig would drop the paid route.
  auto cfg = client.config();
  cfg.openrouter_key = "sk-or";
  cfg.api_keys["openrouter"] = "sk-or";
  client.set_config(cfg);
  catalogue({free_model("openrouter", "qwen/qwen3-coder:free", "Qwen3 Coder"), free_model("openrouter", "meta/llama:free")}, {});
  res = call("GET", "/v1/models", bearer());
  ASSERT_TRUE(res);
  // Comparing the raw text fixes the order too: the models come in the order given to catalogue(),
  // and the keys within an entry are alphabetical.
  EXPECT_EQ(res->body, R"({"data":[{"id":"qwen/qwen3-coder:free","object":"model"},{"id":"meta/llama:free","object":"model"}]})");
}

TEST_F(LocalApi, PlainCompletion) {
  openai.push(json_reply(testkit::chat_answer("Hello from the stub", testkit::usage_json(5, 3))));
  auto res = chat({{"model", "whatever"}, {"messages", {{{"role", "user"}, {"content", "Say hello"}}}}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json j = json::parse(res->body);
  // nlohmann::json iterates an object's keys in sorted order, so the expected list is alphabetical
  // whatever the order on the wire. The exact comparison also rules out extra fields: the stub's
  // usage numbers (5 and 3) do not reach the client.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"choices", "created", "id", "model", "object"}));
  EXPECT_EQ(j["object"], "chat.completion");
  EXPECT_EQ(j["model"], "openai/gpt-4.1") << "the model that answered, not the one asked for";
  EXPECT_EQ(j["choices"][0]["message"]["content"], "Hello from the stub");
  EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
  auto sent = openai.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("Say hello"), std::string::npos);
}

TEST_F(LocalApi, StreamedCompletionAsServerSentEvents) {
  openai.push(testkit::stream_text({"Hel", "lo ", "world"}, testkit::usage_json(5, 3)));
  auto res = chat({{"stream", true}, {"messages", {{{"role", "user"}, {"content", "Say hello"}}}}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  std::string text;
  std::vector<json> events;
  bool done = false;
  std::size_t at = 0;
  // Cuts the body into events: a payload starts 6 characters after "data: " and runs to the blank
  // line. For "data: [DONE]\n\n" at 0, end is 12 and substr(6, 6) gives "[DONE]". Moving on to end
  // skips the payload, so a "data: " inside an answer's text is not taken for an event.
  while ((at = res->body.find("data: ", at)) != std::string::npos) {
    auto end = res->body.find("\n\n", at);
    std::string payload = res->body.substr(at + 6, end - at - 6);
    at = end;
    if (payload == "[DONE]") {
      done = true;
      continue;
    }
    json e = json::parse(payload);
    events.push_back(e);
    EXPECT_EQ(e["object"], "chat.completion.chunk");
    // The pieces with the role and the finish reason need not have content, hence the test before
    // reading. The text is joined because the server may cut it differently from the provider.
    if (e["choices"][0]["delta"].contains("content")) text += e["choices"][0]["delta"]["content"].get<std::string>();
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(text, "Hello world");
  // At least the role, some text and the finish; the number of text pieces is left open.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(events.back()["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(events.back()["model"], "openai/gpt-4.1");
  EXPECT_EQ(openai.chat_requests().back().json()["stream"], true) << "the provider streamed too";
}

TEST_F(LocalApi, ToolCallsGoOutAsNativeToolsAndComeBackAsOpenAiToolCalls) {
  json tools = json::array({{{"type", "function"},
                             {"function",
                              {{"name", "get_weather"},
                               {"description", "Weather of a city"},
                               {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}}}}}}});
  json answer = testkit::chat_answer("");
  // The stub answers in OpenAI's form for a tool call, with null content instead of text, and the
  // server must hand that null on rather than an empty string.
  answer["choices"][0]["message"]["content"] = nullptr;
  answer["choices"][0]["message"]["tool_calls"] =
      json::array({{{"id", "x"}, {"type", "function"}, {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"Paris"})"}}}}});
  answer["choices"][0]["finish_reason"] = "tool_calls";
  openai.push(json_reply(answer));
  auto res = chat({{"messages", {{{"role", "user"}, {"content", "Weather in Paris?"}}}}, {"tools", tools}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json j = json::parse(res->body);
  EXPECT_EQ(j["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(j["choices"][0]["message"]["content"], nullptr);
  ASSERT_EQ(j["choices"][0]["message"]["tool_calls"].size(), 1u);
  EXPECT_EQ(j["choices"][0]["message"]["tool_calls"][0]["function"]["name"], "get_weather");
  // The arguments are a string that itself holds JSON. Parsing it compares the meaning, so spacing
  // inside the string does not matter.
  EXPECT_EQ(json::parse(j["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"].get<std::string>()),
            (json{{"city", "Paris"}}));
  json sent = openai.chat_requests().back().json();
  ASSERT_TRUE(sent.contains("tools")) << sent.dump();
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "get_weather");

  // The same, streamed: the call arrives as one tool_calls delta before the finish.
  json d1 = testkit::tool_call_delta(0, "get_weather", R"({"ci)");
  json d2 = testkit::tool_call_delta(0, "", R"(ty":"Rome"})");
  openai.push(testkit::sse_reply({d1, d2}));
  res = chat({{"stream", true}, {"messages", {{{"role", "user"}, {"content", "Weather in Rome?"}}}}, {"tools", tools}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // Searches the raw body, which relies on alphabetical keys (arguments before name). The pattern
  // stops after the function object, so the call's id may be anything.
  EXPECT_NE(res->body.find(R"("tool_calls":[{"function":{"arguments":"{\"city\":\"Rome\"}","name":"get_weather"})"), std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find(R"("finish_reason":"tool_calls")"), std::string::npos);
  EXPECT_TRUE(res->body.ends_with("data: [DONE]\n\n"));
}

TEST_F(LocalApi, RefusedBodiesAndFailedCompletions) {
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    int status;
    // Just the start of the body is compared, because the JSON parser's own message follows in the
    // first case.
    std::string starts;
  } cases[] = {
      {"not JSON", "{nope", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"plain text", R"({"messages":[]})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"no messages", "{}", "application/json", 422, "Failed to deserialize the JSON body into the target type: missing field `messages`"},
  };
  for (const auto& c : cases) {
    auto res = call("POST", "/v1/chat/completions", bearer(), c.body, c.type);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_TRUE(res->body.starts_with(c.starts)) << c.name << ": " << res->body;
  }
  // None of the three refusals may cost a provider request.
  EXPECT_TRUE(openai.chat_requests().empty());

  openai.push(testkit::error_reply(401, "Incorrect API key provided"));
  auto res = chat({{"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401) << res->body;
  // The provider's 401 is passed on as the response status and repeated inside the error object,
  // together with a code of the system's own.
  json e = json::parse(res->body);
  EXPECT_EQ(e["error"]["code"], "AUTH_INVALID");
  EXPECT_EQ(e["error"]["status"], 401);
  // Streamed, a failure before the first word is the same JSON error.
  res = chat({{"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401) << res->body;
  EXPECT_EQ(json::parse(res->body)["error"]["code"], "AUTH_INVALID");
}

TEST_F(LocalApi, LargeBodiesAreRefusedUnreadAndRenewedTokensCountAtOnce) {
  // The body limit is fixed when the server is built, so a smaller one needs a new server. It uses
  // the same data directory, so the token stays valid.
  server.reset();
  start(1024);
  // 4096 spaces are over the limit of 1024 and also no JSON; getting 413 and not 400 shows that
  // the size decides before parsing.
  auto res = call("POST", "/v1/chat/completions", bearer(), std::string(4096, ' '));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "Failed to buffer the request body: length limit exceeded (at most 1024 bytes)");

  // The old token must be fetched before the renewal, since token() reads the file and would give
  // the new one afterwards.
  const std::string old = token();
  ASSERT_TRUE(renew_api_token(data_dir()));
  res = call("GET", "/health", {{"Authorization", "Bearer " + old}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  res = call("GET", "/health", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(LocalApi, KeptAliveRequestsShareOneConnection) {
  httplib::Client c("127.0.0.1", server->port());
  c.set_keep_alive(true);
  httplib::Headers h = bearer();
  int connections = 0;
  // httplib runs this callback when it creates a socket, so the counter gives the number of
  // connections: five requests, one socket. call() cannot be used here because it makes a new
  // client each time.
  c.set_socket_options([&](socket_t) { ++connections; });
  for (int i = 0; i < 5; ++i) {
    auto res = c.Get("/health", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(connections, 1);
}

TEST_F(LocalApi, APortInUseIsReportedAndNothingElseChanges) {
  // The second server shares vault, client and data directory with the running one, so a failed
  // start that touched any of them could show in the last request below.
  LocalApiOptions options;
  options.client = client;
  options.data_dir = data_dir();
  LocalApiServer second(*vault_, options);
  auto started = second.start(server->port());
  ASSERT_FALSE(started);
  // The tail is the POSIX system's text for EADDRINUSE, so the test expects that wording in
  // English.
  EXPECT_EQ(started.error(), "Proxy-Port " + std::to_string(server->port()) + " belegt: Address already in use");
  auto res = call("GET", "/health", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

using testing::read_events;
using testing::StreamSeen;

// A client that takes compressed answers gets the API's answers as they are: compressing them
// costs more time than loopback ever saves.
TEST_F(LocalApi, AnswersAreNotCompressedOnLoopback) {
  openai.push(json_reply(testkit::chat_answer("plain")));
  httplib::Client c("127.0.0.1", server->port());
  // Keeps httplib from unpacking the body, so the JSON parse below would fail on a compressed
  // answer as well as the header check.
  c.set_decompress(false);
  httplib::Headers headers = bearer();
  headers.emplace("Accept-Encoding", "gzip, deflate, br");
  auto res = c.Post("/v1/chat/completions", headers, R"({"messages":[{"role":"user","content":"hi"}]})",
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(json::parse(res->body)["choices"][0]["message"]["content"], "plain");
  auto health = c.Get("/health", headers);
  ASSERT_TRUE(health);
  EXPECT_FALSE(health->has_header("Content-Encoding"));
}

// The system's own limit (here the paid model's one request a day) is a 429 with Retry-After,
// streamed or not: clients back off on it, where a 502 makes them retry at once.
TEST_F(LocalApi, OwnRateLimitRefusalsAre429WithRetryAfter) {
  auto cfg = client.config();
  // The limit is set under both spellings of the model name, with and without the provider prefix,
  // so it applies whichever one the bucket key is built from. The third value is the one request a
  // day.
  for (const char* model : {"gpt-4.1", "openai/gpt-4.1"})
    cfg.rate_limits[router::model_bucket_key("openai", model)] = llm_client::RateLimit{0, 0, 1, 0};
  client.set_config(cfg);
  openai.push(json_reply(testkit::chat_answer("the day's one answer")));
  auto first = chat({{"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    auto res = chat({{"stream", stream}, {"messages", {{{"role", "user"}, {"content", "again"}}}}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    json e = json::parse(res->body)["error"];
    EXPECT_EQ(e["code"], "DAILY_LIMIT");
    ASSERT_TRUE(e.contains("retry_after"));
    // The header and the error object must give the same wait, and a wait of zero would invite an
    // immediate retry.
    EXPECT_EQ(res->get_header_value("Retry-After"), std::to_string(e["retry_after"].get<std::uint64_t>()));
    EXPECT_GT(e["retry_after"].get<std::uint64_t>(), 0u);
  }
  // Still the first request alone: the limit is enforced before the provider is called.
  EXPECT_EQ(openai.chat_requests().size(), 1u);
}

// A provider failure is never answered as a success: an answer that does not read, one that is
// empty, and a stream cut before its end mark are a 502 with the OpenAI error shape before the first
// byte, whether the client asked for a stream or not; a provider that does not answer in time, 504.
TEST_F(LocalApi, AProviderFailureIsNeverAnsweredAsASuccess) {
  // The status is 200, so this failure can be seen from the body alone.
  testkit::Reply html = testkit::text_reply("<html>Bad gateway</html>", 200, "text/html");
  testkit::Reply slow = json_reply(testkit::chat_answer("too late"));
  // With the head unit cut to 10 ms below, 3000 ms are 300 units, so the reply is late for any
  // head limit under 300.
  slow.head_delay = std::chrono::milliseconds(3000);
  const struct {
    const char* name;
    testkit::Reply reply;
    int status;
    const char* code;
  } cases[] = {
      {"an answer that is no JSON", html, 502, "INVALID_RESPONSE"},
      {"an answer without a choice", json_reply(json{{"id", "x"}, {"choices", json::array()}}), 502, ""},
      {"a stream that ends before anything, without its end mark", testkit::sse_reply({}, false), 502, "NETWORK"},
      {"a stream cut before its first words", testkit::sse_reply({testkit::usage_event(testkit::usage_json(1, 0))}, false),
       502, "NETWORK"},
      {"no answer in time", slow, 504, "TIMEOUT"},
  };
  // Changes one field of the client's current HTTP settings and sets them back; the running server
  // follows because it works with the same client.
  auto http = client.http();
  http.head_unit = std::chrono::milliseconds(10);  // the head limit's seconds become hundredths
  client.set_http(http);
  for (const auto& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ", whole"));
      openai.push(c.reply);
      auto res = chat({{"stream", stream}, {"messages", {{{"role", "user"}, {"content", "Tell me"}}}}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status) << res->body;
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
      // Parsing without exceptions turns a body that is no JSON into a discarded value, which is
      // not an object, so the assertion below reports the body instead of the test ending in a
      // throw.
      json body = json::parse(res->body, nullptr, false);
      ASSERT_TRUE(body.is_object() && body.contains("error")) << res->body;
      // The code is compared where a case names one; otherwise the status and the error shape
      // suffice.
      if (*c.code) {
        EXPECT_EQ(body["error"]["code"], c.code);
      }
      EXPECT_EQ(res->body.find("\"finish_reason\":\"stop\""), std::string::npos) << res->body;
    }
  }
}

// A route that fails before any text leaves the call to the next route; one that fails after its
// first words ends the stream with an error event, and no other model's answer follows them.
TEST_F(LocalApi, AStreamThatBreaksAfterItsFirstWordsEndsWithAnError) {
  // The list with a free model in place of the fixture's paid-only one.
  openrouter.on("GET", testkit::kOpenRouterModelsPath, [](const testkit::RecordedRequest&) {
    // Prices of "0" make the first model a free one, the route to fall back on. The paid model
    // stays in the list with its price.
    return testkit::openrouter_models_reply({testkit::openrouter_model("qwen/qwen3-coder:free", "0", "0", 262'144),
                                             testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1000)});
  });
  // Has to follow the stub's new reply, so that the client learns of the free model.
  openrouter_models(client, true);
  auto cfg = client.config();
  // Without a key for its provider a free model is not offered, and there would be no next route
  // to try.
  cfg.api_keys["openrouter"] = "sk-or";
  client.set_config(cfg);
  for (const auto& c : testing::mid_stream_cases()) {
    SCOPED_TRACE(c.name);
    // The stub keeps its requests across the cases, so each case counts from here.
    const std::size_t before = openrouter.chat_requests().size();
    openai.push(c.paid);
    // Queued even for cases that must not use it: a wrong fallback would then show this text. The
    // reply is the same in each case, so one left over does not disturb the next.
    openrouter.push(testkit::stream_text({"From the free model."}));
    auto res = chat({{"stream", true}, {"messages", {{{"role", "user"}, {"content", "Tell me"}}}}});
    ASSERT_TRUE(res);
    // Also 200 for the cases that end in an error: the status went out with the first words and
    // cannot be changed, so the error has to come as an event.
    ASSERT_EQ(res->status, 200) << res->body;
    StreamSeen seen = read_events(res->body);
    EXPECT_EQ(seen.text, c.text) << res->body;
    EXPECT_EQ(seen.error.has_value(), c.error) << res->body;
    // The end mark and the error event exclude each other; a client that sees [DONE] may take the
    // answer as whole.
    EXPECT_EQ(seen.done, !c.error) << res->body;
    if (seen.error) {
      EXPECT_EQ((*seen.error)["code"], c.code);
      EXPECT_EQ(res->body.find("\"finish_reason\":\"stop\""), std::string::npos) << res->body;
    }
    EXPECT_EQ(openrouter.chat_requests().size() - before, c.free_calls);
  }
}

// A provider's stream ends with its body once the provider gave its finish reason, whether or not
// the end mark follows: one request, the whole answer, no error event. A stream whose body ends
// before any finish reason broke off, and the client is told so.
TEST_F(LocalApi, AStreamEndsWithItsBodyOnceTheProviderGaveItsFinishReason) {
  using testkit::content_delta;
  using testkit::finish_event;
  // In the last row text follows the finish reason, which makes the earlier finish no longer
  // count: the stream ends without a new one and is treated as broken off.
  const struct {
    const char* name;
    std::vector<json> events;
    bool whole;
  } cases[] = {
      {"finish \"stop\", no end mark", {content_delta("fine "), content_delta("answer"), finish_event("stop")}, true},
      {"finish, then the usage, no end mark",
       {content_delta("fine "), content_delta("answer"), finish_event("stop"), testkit::usage_event(testkit::usage_json(5, 2))},
       true},
      {"finish \"length\", no end mark", {content_delta("fine "), content_delta("answer"), finish_event("length")}, true},
      {"cut before any finish", {content_delta("fine "), content_delta("answer")}, false},
      {"more text after a finish, then cut", {content_delta("fine "), finish_event("stop"), content_delta("answer")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = openai.chat_requests().size();
    // The false leaves out the end mark, so the end of the body is all the server has to go by.
    openai.push(testkit::sse_reply(c.events, false));
    auto res = chat({{"stream", true}, {"messages", {{{"role", "user"}, {"content", "Say fine"}}}}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    StreamSeen seen = read_events(res->body);
    EXPECT_EQ(seen.text, "fine answer") << res->body;
    EXPECT_EQ(seen.done, c.whole) << res->body;
    EXPECT_EQ(seen.error.has_value(), !c.whole) << res->body;
    if (seen.error) {
      EXPECT_EQ((*seen.error)["message"], "The answer broke off before it was complete.");
    }
    // Holds for the "length" row too: that answer counts as whole, and the client reads "stop".
    EXPECT_EQ(res->body.find("\"finish_reason\":\"stop\"") != std::string::npos, c.whole) << res->body;
    // A broken stream is not asked for again, as its first words have already gone to the client.
    EXPECT_EQ(openai.chat_requests().size() - before, 1u);
  }
}

// Every piece of a streamed answer names the model that answered, as the whole answer does,
// whatever model the request named.
TEST_F(LocalApi, StreamedPiecesNameTheModelThatAnswered) {
  // The null stands for a request without a model field; it is never sent as a value.
  for (const json& asked : {json("whatever"), json(nullptr)}) {
    SCOPED_TRACE(asked.dump());
    openai.push(testkit::stream_text({"Hel", "lo"}, testkit::usage_json(5, 3)));
    json body = {{"stream", true}, {"messages", {{{"role", "user"}, {"content", "Say hello"}}}}};
    if (!asked.is_null()) body["model"] = asked;
    auto res = chat(body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::size_t pieces = 0;
    // The brace in the search text skips the closing [DONE], which is no JSON. The offset stays 6,
    // not 7, so that the brace remains part of the payload.
    for (std::size_t at = 0; (at = res->body.find("data: {", at)) != std::string::npos; ++pieces) {
      const auto end = res->body.find("\n\n", at);
      const json e = json::parse(res->body.substr(at + 6, end - at - 6));
      at = end;
      EXPECT_EQ(e["model"], "openai/gpt-4.1") << e.dump();
    }
    EXPECT_GE(pieces, 3u) << res->body;  // the role, the text, the finish
  }
}

// Streams at once, more than the workers that wait between streams: each client reads its own
// answer whole, in two rounds (the second runs on the threads the first left waiting).
TEST_F(LocalApi, StreamsSideBySideEachGetTheirOwnAnswer) {
  constexpr int kStreams = 7;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Which client gets which queued reply depends on who arrives first, so the answers are
    // compared as a multiset, not by position. It still catches one that is lost, doubled or mixed
    // with another.
    std::multiset<std::string> sent;
    for (int i = 0; i < kStreams; ++i) {
      // Numbers run on across the rounds, 0 to 6 and then 7 to 13, so an answer left from the
      // first round would be noticed in the second.
      const std::string n = std::to_string(round * kStreams + i);
      auto reply = testkit::stream_text({"answer ", n, " ends"});
      reply.chunk_delay = std::chrono::milliseconds(20);  // the streams overlap
      openai.push(reply);
      sent.insert("answer " + n + " ends");
    }
    // Sized before the threads start and not resized later, so each thread can write its own
    // element without a lock.
    std::vector<StreamSeen> seen(kStreams);
    std::vector<std::thread> clients;
    for (int i = 0; i < kStreams; ++i)
      clients.emplace_back([&, i] {
        // i is captured by copy because the loop changes it while threads run. A failed request is
        // not reported here; its element stays at its default and fails the checks after the join.
        auto res = chat({{"stream", true}, {"messages", {{{"role", "user"}, {"content", "Count"}}}}});
        if (res && res->status == 200) seen[i] = read_events(res->body);
      });
    // Must come before seen is read, and before it and the threads go out of scope: destroying a
    // thread that was not joined ends the program.
    for (auto& t : clients) t.join();
    std::multiset<std::string> read;
    for (const auto& s : seen) {
      EXPECT_TRUE(s.done);
      EXPECT_FALSE(s.error);
      read.insert(s.text);
    }
    EXPECT_EQ(read, sent);
  }
}

}  // namespace
}  // namespace velk::proxy
