// The local API in the built program: started headless with the paid route pointed at a loopback
// stub of OpenAI, driven by the official OpenAI client library in node (frontend/e2e/
// openai-client.mjs) and by plain requests for the refusals; and the OpenRouter sign-in end to end
// against a stub of OpenRouter's sign-in page and key exchange.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "process/program_harness.hpp"
#include "proxy/oauth.hpp"
#include "proxy/test_support.hpp"
#include "testkit/provider_stubs.hpp"

namespace velk::proxy {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

json tool_call_answer(const std::string& city) {
  json answer = testkit::chat_answer("");
  answer["choices"][0]["message"]["content"] = nullptr;
  answer["choices"][0]["message"]["tool_calls"] = json::array(
      {{{"id", "call_stub"}, {"type", "function"}, {"function", {{"name", "get_weather"}, {"arguments", json{{"city", city}}.dump()}}}}});
  answer["choices"][0]["finish_reason"] = "tool_calls";
  return answer;
}

class LocalApiProcess : public app::testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-localapi", true));
    port = free_port();
    openrouter.script("GET", testkit::kOpenRouterModelsPath,
                      testkit::openrouter_models_reply({testkit::openrouter_model("qwen/qwen3-coder:free", "0", "0", 262'144),
                                                        testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576)}));
    openrouter.script("GET", testkit::kOpenRouterKeyPath, testkit::openrouter_key_reply(true));
    env_.push_back("VELK_TEST_NO_SANDBOX=1");
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    env_.push_back("VELK_LOCAL_API_PORT=" + std::to_string(port));
    env_.push_back("VELK_ENDPOINT_OPENROUTER=" + openrouter.base_url());
    env_.push_back("VELK_ENDPOINT_OPENAI=" + openai.base_url());
    for (const char* name : {"GEMINI", "CEREBRAS", "MISTRAL", "GITHUB", "ANTHROPIC", "XAI", "OLLAMA"})
      env_.push_back(std::string("VELK_ENDPOINT_") + name + "=http://127.0.0.1:9");
    // The desktop's opener records the address it was asked to open.
    std::ofstream(home_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > \"$HOME/opened.txt\"\n";
    fs::permissions(home_ / "bin" / "xdg-open", fs::perms::owner_all);
  }

  std::optional<Page> start() {
    spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    auto page = page_address(0);
    if (!page) return page;
    // The local API starts with the background tasks: any answer means it listens.
    bool up = app::testing::wait_until([&] { return static_cast<bool>(api().Get("/health")); });
    EXPECT_TRUE(up) << output();
    return page;
  }
  std::string output() const { return read_file(stdout_path()) + read_file(log_path()); }
  std::string token() const {
    std::string t = read_file(home_ / ".velk" / "local-api.token");
    return t;
  }
  httplib::Client api() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }
  httplib::Headers local(httplib::Headers extra = {}) const {
    extra.emplace("Host", "localhost:" + std::to_string(port));
    return extra;
  }

  // The API on, every call to the paid route through the OpenAI stub, the free route behind it.
  static json paid_route_settings() {
    return {{"local_api", true},
            {"routing_mode", "paid"},
            {"paid_enabled", true},
            {"paid_provider", "openai"},
            {"paid_model", "openai/gpt-4.1"},
            {"pricey_usd_per_m", 1000.0},
            {"local_enabled", false},
            {"api_keys", {{"openai", "sk-openai-stub"}, {"openrouter", "sk-or-stub"}}}};
  }

  int port = 0;
  testkit::OpenRouterStub openrouter;
  testkit::OpenAiStub openai;
};

TEST_F(LocalApiProcess, TheOfficialOpenAiClientWorksAgainstIt) {
  auto page = start();
  ASSERT_TRUE(page) << output();
  invoke(*page, "set_settings", {{"patch", paid_route_settings()}});
  json token_answer = invoke(*page, "get_local_api_token");
  ASSERT_TRUE(token_answer.is_string());
  EXPECT_EQ(token_answer.get<std::string>(), token());

  openai.push(testkit::json_reply(testkit::chat_answer("Hello from VELK", testkit::usage_json(4, 3))));
  openai.push(testkit::stream_text({"one, ", "two, ", "three"}, testkit::usage_json(4, 3)));
  openai.push(testkit::json_reply(tool_call_answer("Paris")));
  openai.push(testkit::json_reply(testkit::chat_answer("It is 18 degrees and sunny in Paris.")));
  openai.push(testkit::sse_reply({testkit::tool_call_delta(0, "get_weather", R"({"city")"),
                                  testkit::tool_call_delta(0, "", R"(:"Rome"})")}));

  const fs::path out = home_ / "node.txt";
  std::vector<std::string> node_env = env_;
  node_env.push_back("LOCAL_API_BASE=http://127.0.0.1:" + std::to_string(port) + "/v1");
  node_env.push_back("LOCAL_API_TOKEN_FILE=" + (home_ / ".velk" / "local-api.token").string());
  pid_t node = spawn({"node", std::string(VELK_SOURCE_DIR) + "/frontend/e2e/openai-client.mjs"}, node_env, out);
  ASSERT_GT(node, 0);
  EXPECT_EQ(app::testing::wait_exit(node, std::chrono::seconds(90)), 0) << read_file(out) << output();
  EXPECT_NE(read_file(out).find("openai-client: all steps passed"), std::string::npos) << read_file(out);

  auto sent = openai.chat_requests();
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& r : sent) EXPECT_EQ(r.header("authorization"), "Bearer sk-openai-stub") << "VELK's key, not the local token";
  EXPECT_EQ(sent[1].json()["stream"], true);
  EXPECT_EQ(sent[2].json()["tools"][0]["function"]["name"], "get_weather");
  // The tool round trip reaches the provider in its native form: the assistant's call with its id
  // and JSON arguments, and the result under the same id.
  const json follow_up = sent[3].json()["messages"];
  ASSERT_EQ(follow_up.size(), 3u) << follow_up.dump();
  const json& call = follow_up[1]["tool_calls"][0];
  EXPECT_EQ(follow_up[1]["role"], "assistant");
  EXPECT_EQ(call["function"]["name"], "get_weather");
  EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>()), (json{{"city", "Paris"}}));
  EXPECT_EQ(follow_up[2]["role"], "tool");
  EXPECT_EQ(follow_up[2]["tool_call_id"], call["id"]);
  EXPECT_EQ(follow_up[2]["content"], "18 degrees and sunny");
  EXPECT_EQ(sent[3].body.find("Observation:"), std::string::npos) << sent[3].body;
}

// The running program's local API when a route breaks: before any text another route answers the
// stream whole; after the first words the client keeps them and the stream ends with an error
// event, with no other model's answer after them. The system's own limit is a 429 with Retry-After.
TEST_F(LocalApiProcess, ARouteThatFailsMidStream) {
  auto page = start();
  ASSERT_TRUE(page) << output();
  invoke(*page, "set_settings", {{"patch", paid_route_settings()}});
  const std::string bearer = "Bearer " + invoke(*page, "get_local_api_token").get<std::string>();
  for (const auto& c : testing::mid_stream_cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t before = openrouter.chat_requests().size();
    openai.push(c.paid);
    openrouter.push(testkit::stream_text({"From the free model."}));
    json body = {{"stream", true}, {"messages", {{{"role", "user"}, {"content", "Tell me"}}}}};
    auto res = api().Post("/v1/chat/completions", local({{"Authorization", bearer}}), body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const testing::StreamSeen seen = testing::read_events(res->body);
    EXPECT_EQ(seen.text, c.text) << res->body;
    EXPECT_EQ(seen.error.has_value(), c.error) << res->body;
    EXPECT_EQ(seen.done, !c.error) << res->body;
    if (c.error) {
      EXPECT_EQ(res->body.find("\"finish_reason\":\"stop\""), std::string::npos) << res->body;
    }
    EXPECT_EQ(openrouter.chat_requests().size() - before, c.free_calls);
  }
}

// A provider's stream whose finish is followed by one more piece that only carries the usage (an
// empty delta, "finish_reason": null) and then the body's end, without the end mark, is a whole
// answer to the client, streamed or not: the text, the end, no error and no second request.
TEST_F(LocalApiProcess, AFinishFollowedByALateUsagePieceIsAWholeAnswer) {
  auto page = start();
  ASSERT_TRUE(page) << output();
  invoke(*page, "set_settings", {{"patch", paid_route_settings()}});
  const std::string bearer = "Bearer " + invoke(*page, "get_local_api_token").get<std::string>();
  for (const bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const std::size_t paid = openai.chat_requests().size(), free = openrouter.chat_requests().size();
    openai.push(testkit::sse_reply({testkit::content_delta("fine "), testkit::content_delta("answer"),
                                    testkit::finish_event("stop"), testkit::late_usage_event(testkit::usage_json(5, 2))},
                                   false));
    openrouter.push(testkit::stream_text({"From the free model."}));
    json body = {{"stream", stream}, {"messages", {{{"role", "user"}, {"content", "Say fine"}}}}};
    auto res = api().Post("/v1/chat/completions", local({{"Authorization", bearer}}), body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    if (stream) {
      const testing::StreamSeen seen = testing::read_events(res->body);
      EXPECT_EQ(seen.text, "fine answer") << res->body;
      EXPECT_TRUE(seen.done) << res->body;
      EXPECT_FALSE(seen.error) << res->body;
    } else {
      const json answer = json::parse(res->body, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << res->body;
      EXPECT_EQ(answer["choices"][0]["message"]["content"], "fine answer") << res->body;
    }
    EXPECT_EQ(openai.chat_requests().size() - paid, 1u);
    EXPECT_EQ(openrouter.chat_requests().size() - free, 0u) << res->body;
  }
}

// The rate counters and the spend are written behind the calls, without a flush on their way: a
// killed program (kill -9, no quit) still leaves every answered call counted in its files.
TEST_F(LocalApiProcess, AKilledProgramKeepsTheCountsOfItsCalls) {
  auto page = start();
  ASSERT_TRUE(page) << output();
  const pid_t pid = started_.back();
  invoke(*page, "set_settings", {{"patch", paid_route_settings()}});
  const std::string bearer = "Bearer " + invoke(*page, "get_local_api_token").get<std::string>();
  openai.push(testkit::json_reply(testkit::chat_answer("counted", testkit::usage_json(1000, 500))));
  for (int i = 0; i < 3; ++i) {
    json body = {{"messages", {{{"role", "user"}, {"content", "Count me " + std::to_string(i)}}}}};
    auto res = api().Post("/v1/chat/completions", local({{"Authorization", bearer}}), body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  const json counters = json::parse(read_file(home_ / ".velk" / "rate_usage.json"), nullptr, false);
  ASSERT_TRUE(counters.is_object()) << read_file(home_ / ".velk" / "rate_usage.json");
  EXPECT_EQ(counters["buckets"]["openai:gpt-4.1"]["today"], 3) << counters.dump();
  EXPECT_EQ(counters["buckets"]["openai:gpt-4.1"]["tokens_today"], 4500) << counters.dump();
  const json spend = json::parse(read_file(home_ / ".velk" / "paid_spend.json"), nullptr, false);
  ASSERT_TRUE(spend.is_object()) << read_file(home_ / ".velk" / "paid_spend.json");
  EXPECT_EQ(spend["requests"], 3);
  EXPECT_EQ(spend["prompt_tokens"], 3000);
  EXPECT_GT(spend["spent_usd"].get<double>(), 0.0);
}

TEST_F(LocalApiProcess, RefusalsOfTheRunningProgram) {
  auto page = start();
  ASSERT_TRUE(page) << output();
  // Switched off: the API routes are not there, whatever the token.
  auto res = api().Get("/v1/models", local({{"Authorization", "Bearer x"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "VELK: the local interface is switched off (Settings \xE2\x86\x92 Security)");
  invoke(*page, "set_settings", {{"patch", {{"local_api", true}}}});
  const std::string good = "Bearer " + invoke(*page, "get_local_api_token").get<std::string>();

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string type;
    int status;
    std::string text;
  } cases[] = {
      {"wrong token", "GET", "/v1/models", local({{"Authorization", "Bearer " + std::string(64, 'f')}}), "", "", 401,
       "VELK: missing or wrong token"},
      {"foreign Origin", "GET", "/v1/models", local({{"Authorization", good}, {"Origin", "https://evil.example"}}), "", "",
       403, "VELK: only local requests are accepted"},
      {"foreign Host", "GET", "/v1/models", {{"Host", "evil.example:" + std::to_string(port)}, {"Authorization", good}}, "",
       "", 403, "VELK: only local requests are accepted"},
      {"unknown path", "GET", "/v1/embeddings", local({{"Authorization", good}}), "", "", 404, ""},
      {"wrong method", "GET", "/v1/chat/completions", local(), "", "", 405, ""},
      {"bad JSON", "POST", "/v1/chat/completions", local({{"Authorization", good}}), "{\"messages\": [", "application/json",
       400, "Failed to parse the request body as JSON: "},
      {"not JSON", "POST", "/v1/chat/completions", local({{"Authorization", good}}), "hi", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"not the record", "POST", "/v1/chat/completions", local({{"Authorization", good}}), "{\"model\":\"x\"}",
       "application/json", 422, "Failed to deserialize the JSON body into the target type: missing field `messages`"},
  };
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? api().Get(c.path, c.headers) : api().Post(c.path, c.headers, c.body, c.type);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_TRUE(r->body.starts_with(c.text)) << c.name << ": " << r->body;
  }
  EXPECT_TRUE(openai.chat_requests().empty());
}

// A picture the local API cannot take is refused in the user's language, in the program's own
// words from the first letter on, and no model is asked.
TEST_F(LocalApiProcess, APictureItCannotTakeIsRefusedInTheUsersOwnLanguage) {
  auto page = start();
  ASSERT_TRUE(page) << output();
  invoke(*page, "set_settings", {{"patch", {{"local_api", true}}}});
  const std::string good = "Bearer " + invoke(*page, "get_local_api_token").get<std::string>();
  const auto with_picture = [](const std::string& parts) {
    return R"({"messages":[{"role":"user","content":[)" + parts + "]}]}";
  };
  const std::string dot = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg=="}})";
  struct Case {
    const char* name;
    const char* language;
    std::string body;
    std::string text;
  } cases[] = {
      {"a picture on the web", "en", with_picture(R"({"type":"image_url","image_url":{"url":"https://example.org/a.png"}})"),
       "The picture at messages[0].content[0] is not taken: pictures are taken only inline"},
      {"a picture on the web", "de", with_picture(R"({"type":"image_url","image_url":{"url":"https://example.org/a.png"}})"),
       "Das Bild an messages[0].content[0] wird nicht angenommen: Bilder werden nur eingebettet angenommen"},
      {"no picture in the data", "de", with_picture(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,aGVsbG8="}})"),
       "Das Bild an messages[0].content[0] lässt sich nicht öffnen."},
      {"two pictures", "en", with_picture(dot + "," + dot), "messages[0].content[1]: a message takes one picture at most."},
      {"an image part without its address", "de", with_picture(R"({"type":"image_url"})"),
       "messages[0].content[0]: Ein Bildteil braucht seine \"image_url\""},
  };
  for (const auto& c : cases) {
    invoke(*page, "set_settings", {{"patch", {{"language", c.language}}}});
    auto r = api().Post("/v1/chat/completions", local({{"Authorization", good}}), c.body, "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 422) << c.name << ": " << r->body;
    EXPECT_TRUE(r->body.starts_with(c.text)) << c.name << " (" << c.language << "): " << r->body;
    EXPECT_EQ(r->body.find("Failed to"), std::string::npos) << c.name << ": " << r->body;
  }
  EXPECT_TRUE(openai.chat_requests().empty());
}

TEST_F(LocalApiProcess, OpenRouterSignInEndToEnd) {
  // OpenRouter's sign-in page sends the browser back with a code; its key exchange issues a key
  // for that code and the verifier whose challenge the page was given.
  std::mutex mutex;
  std::string challenge;
  openrouter.on("GET", "/auth", [&](const testkit::RecordedRequest& r) {
    std::lock_guard lock(mutex);
    challenge = r.param("code_challenge");
    testkit::Reply reply = testkit::text_reply("", 302);
    reply.headers.push_back({"Location", r.param("callback_url") + "&code=auth-code-1"});
    return reply;
  });
  openrouter.on("POST", "/api/v1/auth/keys", [&](const testkit::RecordedRequest& r) {
    std::lock_guard lock(mutex);
    json body = r.json();
    if (body.value("code", "") == "auth-code-1" && code_challenge(body.value("code_verifier", "")) == challenge)
      return testkit::json_reply(json{{"key", "sk-or-v1-signed-in-4321"}});
    return testkit::json_reply(json{{"error", {{"message", "bad code"}}}}, 400);
  });
  auto page = start();
  ASSERT_TRUE(page) << output();

  json address = invoke(*page, "start_openrouter_oauth");
  ASSERT_TRUE(address.is_string());
  const std::string url = address.get<std::string>();
  ASSERT_TRUE(app::testing::wait_until([&] { return read_file(home_ / "opened.txt") == url; })) << "the browser was asked";
  ASSERT_TRUE(url.starts_with(openrouter.base_url() + "/auth?"));

  // The browser: the sign-in page, then its redirect to our callback.
  httplib::Client browser("127.0.0.1", openrouter.port());
  auto auth = browser.Get(url.substr(openrouter.base_url().size()));
  ASSERT_TRUE(auth);
  ASSERT_EQ(auth->status, 302);
  const std::string callback = auth->get_header_value("Location");
  const std::string prefix = "http://localhost:" + std::to_string(port);
  ASSERT_TRUE(callback.starts_with(prefix + "/oauth/callback?state=")) << callback;
  const std::string path = callback.substr(prefix.size());
  auto done = api().Get(path, local());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_NE(done->body.find("<h1>OpenRouter connected</h1>"), std::string::npos) << done->body;

  // The key is in the vault (shown masked, stored encrypted) and in use.
  json settings = invoke(*page, "get_settings");
  EXPECT_EQ(settings["api_keys"]["openrouter"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "4321");
  json status = invoke(*page, "get_llm_status");
  EXPECT_EQ(status["key_source"], "settings");
  EXPECT_EQ(status["key_hint"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "4321");
  EXPECT_EQ(read_file(home_ / ".velk" / "vault.enc").find("sk-or-v1-signed-in"), std::string::npos);
  EXPECT_EQ(output().find("sk-or-v1-signed-in"), std::string::npos) << "the key is never logged";
  EXPECT_FALSE(fs::exists(home_ / ".velk" / "oauth_verifier.txt"));

  // Replayed: the verifier is used up.
  auto replay = api().Get(path, local());
  ASSERT_TRUE(replay);
  EXPECT_NE(replay->body.find("<h1>Key exchange failed</h1>"), std::string::npos) << replay->body;
  // Foreign: a callback that does not carry the state of the sign-in in progress.
  invoke(*page, "start_openrouter_oauth");
  auto foreign = api().Get("/oauth/callback?state=0123456789abcdef0123456789abcdef&code=auth-code-1", local());
  ASSERT_TRUE(foreign);
  EXPECT_NE(foreign->body.find("<h1>Sign-in refused</h1>"), std::string::npos) << foreign->body;
  EXPECT_EQ(openrouter.requests_to("/api/v1/auth/keys").size(), 1u) << "neither reached the key exchange";
}

}  // namespace
}  // namespace velk::proxy
