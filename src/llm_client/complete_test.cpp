/*
 * Sends requests through the client's entry points and checks which route answers, what reaches
 * the provider and which error code comes back. The fixture sets up a client that knows a local
 * model and no keys, so a test that wants another route adds its own configuration, stubs and
 * address overrides. Route cases are told apart by answer text or error code, and request counts
 * on the stubs show whether anything was sent. PaidProviderChoice calls the configuration helpers
 * directly and sends nothing.
 */
#include "llm_client/complete.hpp"

#include "llm_client/catalogue.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/texts.hpp"
#include "net/endpoints.hpp"
#include "llm_client/task_scope.hpp"
#include "testkit/provider_stubs.hpp"
#include "testkit/stub_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velk::llm_client {
namespace {

using nlohmann::json;
using testkit::OllamaStub;

class CompleteTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the stub already has an address to put in the
  // configuration. Both key variables are cleared because a key in the developer's environment
  // would make a free provider ready and change the expected codes.
  void SetUp() override {
    set_ui_language("en");
    ::unsetenv("VELK_OPENROUTER_KEY");
    ::unsetenv("OPENROUTER_API_KEY");
    ModelConfig cfg;
    cfg.local_model = "llama3";
    cfg.ollama_base_url = ollama.base_url();
    client.set_config(cfg);
    ollama.push_chat(testkit::json_reply(OllamaStub::chat_answer("local answer")));
  }
  ChatCompletionRequest request() {
    ChatCompletionRequest r;
    r.messages = {message_new("user", "hi")};
    return r;
  }
  ModelClient client = new_limits_state();
  OllamaStub ollama;
};

// The request leaves temperature and the token limit unset, so the 0.3 and 4096 in the body are
// the client's own values. Asking for a stream makes no difference here: complete sends stream as
// false.
TEST_F(CompleteTest, StartValuesFillTheRequest) {
  ChatCompletionRequest r = request();
  r.stream = true;
  auto c = complete(client, r, "", 1);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->model, "llama3");
  json body = ollama.chat_requests().at(0).json();
  EXPECT_EQ(body["options"]["temperature"], 0.3);
  EXPECT_EQ(body["options"]["num_predict"], 4096);
  EXPECT_EQ(body["stream"], false);

  // A limit above the ceiling is lowered, not refused: 100000 goes out as 8192. The named model
  // replaces the configured llama3 after its surrounding blanks are dropped.
  r.max_tokens = 100000;
  ASSERT_TRUE(complete(client, r, "  mistral:7b ", 1));
  body = ollama.chat_requests().at(1).json();
  EXPECT_EQ(body["model"], "mistral:7b");
  EXPECT_EQ(body["options"]["num_predict"], 8192);
}

// Tier 3 and a paid model name would normally lead to the paid route. Local mode also drops the
// requested name, so the configured llama3 answers.
TEST_F(CompleteTest, LocalModeWinsOverTheTier) {
  ModelConfig cfg = client.config();
  cfg.routing_mode = "local";
  client.set_config(cfg);
  auto c = complete(client, request(), "openai/gpt-4.1", 3);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->model, "llama3");
}

TEST_F(CompleteTest, RoutesWithoutKeysOrRouterAnswerWithTheirCodes) {
  struct Case {
    const char* model;
    std::uint8_t tier;
    const char* code;
  } cases[] = {
      {"mesh:", 2, "NO_MODEL_AVAILABLE"},  // no router installed
      {"auto", 2, "NO_API_KEY"},
      {"", 0, "NO_API_KEY"},
      {"openai/gpt-4.1", 3, "PAID_NOT_CONFIGURED"},
      {"AUTO", 2, "NO_API_KEY"},  // a concrete model without any free provider key
      {"mesh", 2, "NO_API_KEY"},
  };
  for (const auto& c : cases) {
    auto r = complete(client, request(), c.model, c.tier);
    ASSERT_FALSE(r) << c.model;
    EXPECT_EQ(r.error().code, c.code) << c.model;
  }
  // Several causes share NO_API_KEY, so the message is compared too: here it must speak of free
  // providers.
  EXPECT_EQ(complete(client, request(), "AUTO", 2).error().message, text("no_free_provider"));
  // Called directly, the automatic route reports NO_MODEL_AVAILABLE, while complete with "auto"
  // reports NO_API_KEY in the same state.
  EXPECT_EQ(complete_auto(client, request()).error().code, "NO_MODEL_AVAILABLE");
  // The local model is configured and would have answered, so a count of zero proves that no
  // failed route fell back to it.
  EXPECT_EQ(ollama.request_count(), 0u);
}

TEST_F(CompleteTest, PaidProviderChoice) {
  ModelConfig cfg;
  cfg.paid_provider = "anthropic";
  cfg.api_keys = {{"openrouter", "or"}, {"openai", "oa"}};
  // With both keys stored, the OpenRouter key serves an openai/ model, ahead of the provider's own
  // key and of the configured anthropic.
  ModelConfig paid = router::config_for_model(cfg, "openai/gpt-4.1");
  EXPECT_EQ(paid.paid_provider, "openrouter");
  EXPECT_EQ(paid.paid_api_key, "or");
  EXPECT_TRUE(paid.paid_enabled);

  cfg.api_keys = {{"openai", " oa "}, {"cerebras", "c"}};
  // Without an OpenRouter key the provider named before the slash is used, and its key is trimmed
  // from " oa " to "oa".
  paid = router::config_for_model(cfg, "openai/gpt-4.1");
  EXPECT_EQ(paid.paid_provider, "openai");
  EXPECT_EQ(paid.paid_api_key, "oa");
  // A stored key is not enough: cerebras is not taken as a paid provider, so the configured choice
  // stays and paid calls remain off.
  paid = router::config_for_model(cfg, "cerebras/llama");
  EXPECT_EQ(paid.paid_provider, "anthropic");
  EXPECT_FALSE(paid.paid_enabled);

  EXPECT_FALSE(any_free_provider_ready(ModelConfig{}));
  ModelConfig free_cfg;
  free_cfg.api_keys = {{"gemini", "g"}};
  EXPECT_TRUE(any_free_provider_ready(free_cfg));
  // Switching a provider off outweighs its stored key.
  free_cfg.free_providers_off = {"gemini"};
  EXPECT_FALSE(any_free_provider_ready(free_cfg));
  ::setenv("OPENROUTER_API_KEY", " env-key ", 1);
  // The OpenRouter key from the environment counts although only gemini is configured and that is
  // off. EXPECT lets the test go on after a failure, so the variable is still removed.
  EXPECT_TRUE(any_free_provider_ready(free_cfg));
  ::unsetenv("OPENROUTER_API_KEY");
}

// The private rule holds in the client itself, whoever calls it: a private task's call is refused
// on the free tier, on a paid model its list does not release and on the shared network, and goes
// through on the local route and on a released paid model.
TEST_F(CompleteTest, APrivateTaskKeepsToItsRoutesWhoeverCalls) {
  testkit::FreeProviderStub gemini{"gemini"};
  testkit::OpenAiStub openai;
  // The overrides last until the test ends and point both providers at the stubs, so a call that
  // slipped past the rule would be seen there.
  net::endpoints::ScopedOverride free_route{"gemini", gemini.base_url()};
  net::endpoints::ScopedOverride paid_route{"openai", openai.base_url()};
  gemini.push_chat(testkit::json_reply(testkit::chat_answer("free answer")));
  openai.push(testkit::json_reply(testkit::chat_answer("paid answer")));
  ModelConfig cfg = client.config();
  cfg.api_keys = {{"gemini", "gk"}, {"openai", "sk-oa"}};
  cfg.free_model = "gemini:gemini-2.5-flash";
  cfg.paid_enabled = true;
  cfg.paid_provider = "openai";
  cfg.paid_model = "openai/gpt-4.1";
  cfg.paid_api_key = cfg.paid_key = "sk-oa";
  cfg.pricey_usd_per_m = 0;
  // Only the mini model is released. The configured paid model is not on the list, so it is
  // refused although it has a key and is enabled.
  cfg.private_paid = {"openai/gpt-4.1-mini"};
  client.set_config(cfg);
  RouterHooks hooks;
  // The hook would answer with success, so a private call that reached the shared network would
  // show up as "mesh answer" instead of the expected code.
  hooks.mesh_complete = [](const ModelClient&, const ModelConfig&, const ChatCompletionRequest&,
                           const std::string&) -> std::expected<Completion, LlmError> {
    Completion c;
    c.text = "mesh answer";
    return c;
  };
  install_router(client, hooks);
  TaskValues values;
  values.private_task = true;
  // Must stay alive through all the calls below, since they are private only while this scope
  // holds.
  TaskScope scope(values);

  struct Case {
    const char* model;
    std::uint8_t tier;
    const char* outcome;  // the answer, or the error code
  };
  const Case cases[] = {
      {"gemini:gemini-2.5-flash", 2, "PRIVATE_NO_MODEL"},
      {"auto", 2, "PRIVATE_NO_MODEL"},
      {"openai/gpt-4.1", 3, "PRIVATE_NO_MODEL"},
      {"mesh:llama-70b", 3, "PRIVATE_NO_MODEL"},
      {"", 1, "local answer"},
      {"openai/gpt-4.1-mini", 3, "paid answer"},
  };
  for (const auto& c : cases) {
    auto got = complete(client, request(), c.model, c.tier);
    EXPECT_EQ(got ? got->text : got.error().code, c.outcome) << c.model;
  }
  // The routes' own entry points refuse as well.
  auto free = complete_free(client, "auto", "reasoning", cfg, request());
  EXPECT_EQ(free ? free->text : free.error().code, "PRIVATE_NO_MODEL");
  auto paid = complete_paid(client, cfg, request(), "openai/gpt-4.1");
  EXPECT_EQ(paid ? paid->text : paid.error().code, "PRIVATE_NO_MODEL");
  // Refusal has to come before sending: gemini saw nothing, and openai saw only the released mini
  // call.
  EXPECT_TRUE(gemini.chat_requests().empty());
  EXPECT_EQ(openai.chat_requests().size(), 1u);
}

}  // namespace
}  // namespace velk::llm_client
