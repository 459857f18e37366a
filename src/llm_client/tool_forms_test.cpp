// Every route that offers native tools sends them in the provider's form from the tool layer: the
// chat agent's own tool set, recorded by a loopback stub of each provider.
#include "llm_client/anthropic.hpp"
#include "llm_client/chat_request.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "llm_client/tool_calls.hpp"
#include "native_tools/native_tools.hpp"
#include "net/endpoints.hpp"
#include "testkit/provider_stubs.hpp"
#include "testkit/stub_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace velk::llm_client {
namespace {

using nlohmann::json;

// The messages form has the name at the top of each tool, the chat form has it under "function".
// `at` throws when the key is absent, so a tool in the wrong form fails the test.
std::vector<std::string> sent_names(const json& tools, bool messages_form) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(messages_form ? t.at("name") : t.at("function").at("name"));
  return names;
}

class ToolFormsTest : public ::testing::Test {
 protected:
  // Marks and the switch outlive a single test, and either could keep a route from offering tools.
  // The setup therefore puts both into a known state.
  void SetUp() override {
    set_ui_language("en");
    reset_tool_marks();
    set_native_tools_enabled(true);
  }
  ChatCompletionRequest request() {
    ChatCompletionRequest r;
    r.messages = {message_new("system", "s"), message_new("user", "u")};
    return r;
  }
  ModelClient client = new_limits_state();
};

// Each case sends one request to a stub and returns the JSON body that arrived there. The loop
// then compares its tools with what native_tools builds from the same specs, so the routes cannot
// drift from the shared forms.
TEST_F(ToolFormsTest, EachRouteSendsTheChatAgentsToolsInItsProvidersForm) {
  const auto& specs = native_tools::chat_tool_specs();
  std::vector<std::string> catalogue;
  for (const auto& s : specs) catalogue.push_back(s.name);
  std::vector<std::string> by_name = catalogue;
  std::sort(by_name.begin(), by_name.end());
  // The catalogue order differs from the name order, so a route in the wrong order shows.
  ASSERT_NE(catalogue, by_name);

  struct Case {
    std::string route;
    // Sends one request with the tools offered; returns the body the provider's stub recorded.
    std::function<json()> send;
    json expected;
    // Three routes send the tools sorted by name, and the local route keeps the catalogue order.
    std::vector<std::string> order;
    bool messages_form;
  };
  std::vector<Case> cases = {
      {"anthropic",
       [&] {
         // The stub lives only inside the lambda, so the body is copied out before it goes. Its
         // reply must be queued before the request is sent, because the call waits for an answer.
         testkit::AnthropicStub stub;
         // Points the route at the stub for as long as this object lives. The two later cases need
         // no override, since they pass the stub's address directly.
         net::endpoints::ScopedOverride route{"anthropic", stub.base_url()};
         stub.push(testkit::json_reply(testkit::AnthropicStub::message({testkit::AnthropicStub::text_block("ok")}, 1, 1)));
         EXPECT_TRUE(anthropic_messages_request("k", "claude-x", client, request()));
         return stub.message_requests().at(0).json();
       },
       native_tools::anthropic_tools_json(specs), by_name, true},
      {"openrouter",
       [&] {
         testkit::OpenRouterStub stub;
         net::endpoints::ScopedOverride route{"openrouter", stub.base_url()};
         stub.push(testkit::json_reply(testkit::chat_answer("ok")));
         EXPECT_TRUE(openrouter_request("k", "vendor/model", client, request()));
         return stub.chat_requests().at(0).json();
       },
       native_tools::chat_tools_json(specs), by_name, false},
      {"openai-compatible",
       [&] {
         testkit::OpenAiStub stub;
         stub.push(testkit::json_reply(testkit::chat_answer("ok")));
         EXPECT_TRUE(chat_completions_request(std::string("k"), stub.chat_url(), "gpt-x", client, request()));
         return stub.chat_requests().at(0).json();
       },
       native_tools::chat_tools_json(specs), by_name, false},
      {"local",
       [&] {
         testkit::OllamaStub stub;
         ModelConfig config;
         config.local_model = "qwen3:8b";
         config.ollama_base_url = stub.base_url();
         // The local route also asks what the model can do, so the stub gets a second kind of
         // reply that lists "tools" among the abilities.
         stub.push_show(testkit::OllamaStub::show_reply({"completion", "tools"}));
         stub.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("ok")));
         EXPECT_TRUE(complete_local(client, config, request(), std::nullopt));
         return stub.chat_requests().at(0).json();
       },
       native_tools::local_tools_json(specs), catalogue, false},
  };
  for (const auto& c : cases) {
    TaskValues tv;
    // The tools reach the route through the task values, not through the request, so `scope` must
    // be open while `send` runs.
    tv.tools = make_tool_set(specs);
    TaskScope scope(tv);
    json body = c.send();
    // Stops here when the key is absent, because `body["tools"]` on a mutable object would insert
    // a null instead of failing.
    ASSERT_TRUE(body.contains("tools")) << c.route;
    // The names come first for a short, readable failure on order. The full comparison below also
    // covers descriptions and schemas.
    EXPECT_EQ(sent_names(body["tools"], c.messages_form), c.order) << c.route;
    EXPECT_EQ(body["tools"], c.expected) << c.route;
  }
}

}  // namespace
}  // namespace velk::llm_client
