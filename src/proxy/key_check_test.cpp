#include "proxy/key_check.hpp"

#include <gtest/gtest.h>

#include "llm_client/clock.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/hosted_plan.hpp"
#include "net/endpoints.hpp"
#include "proxy/test_support.hpp"
#include "testkit/provider_stubs.hpp"

namespace velk::proxy {
namespace {

using nlohmann::json;
using testkit::json_reply;
using testkit::text_reply;

const std::string kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

class KeyCheckTest : public testing::ProxyTest {
 protected:
  void store_openrouter_key(std::string key) {
    auto cfg = client.config();
    cfg.openrouter_key = key;
    cfg.api_keys["openrouter"] = key;
    client.set_config(cfg);
  }
  std::string sent_key() {
    auto requests = openrouter.requests_to(testkit::kOpenRouterKeyPath);
    return requests.empty() ? std::string() : requests.back().header("authorization");
  }

  testkit::OpenRouterStub openrouter;
  net::endpoints::ScopedOverride route{"openrouter", openrouter.base_url()};
};

TEST_F(KeyCheckTest, WhichKeyIsTested) {
  openrouter.script("GET", testkit::kOpenRouterKeyPath, testkit::openrouter_key_reply(true));
  struct Case {
    const char* name;
    std::optional<std::string> argument;
    std::string stored;
    std::optional<std::string> env;
    std::string source;
    std::string sent;  // "" = nothing sent
  } cases[] = {
      {"typed key, trimmed", std::string("  sk-or-typed  "), "sk-or-stored", std::nullopt, "settings", "Bearer sk-or-typed"},
      {"mask tests the stored key", kMask + "ored", "sk-or-stored", std::nullopt, "settings", "Bearer sk-or-stored"},
      {"blank tests the stored key", std::string("   "), "sk-or-stored", std::nullopt, "settings", "Bearer sk-or-stored"},
      {"blank, only the environment", std::string(" "), "", std::string("sk-or-env"), "env", "Bearer sk-or-env"},
      {"no key anywhere", std::nullopt, "", std::nullopt, "none", ""},
      {"mask and no stored key", kMask, "", std::nullopt, "none", ""},
  };
  for (const auto& c : cases) {
    store_openrouter_key(c.stored);
    std::optional<util::testing::ScopedEnv> env;
    if (c.env) env.emplace("OPENROUTER_API_KEY", *c.env);
    const std::size_t before = openrouter.request_count();
    KeyCheck check = check_openrouter_key(client, c.argument);
    EXPECT_EQ(check.key_source, c.source) << c.name;
    if (c.sent.empty()) {
      EXPECT_EQ(openrouter.request_count(), before) << c.name << ": nothing is sent";
      EXPECT_FALSE(check.ok);
      EXPECT_EQ(check.code, "NO_API_KEY") << c.name;
      EXPECT_EQ(check.status, std::nullopt);
      EXPECT_EQ(check.latency_ms, 0u);
    } else {
      EXPECT_EQ(sent_key(), c.sent) << c.name;
      EXPECT_TRUE(check.ok) << c.name;
    }
  }
  auto request = openrouter.requests_to(testkit::kOpenRouterKeyPath).back();
  EXPECT_EQ(request.header("x-title"), "VELK Agent");
  EXPECT_FALSE(request.header("http-referer").empty());
}

TEST_F(KeyCheckTest, AnAcceptedKeyReportsWhatOpenRouterKnowsAndTheTier) {
  openrouter.script("GET", testkit::kOpenRouterKeyPath,
                    json_reply(json{{"data", {{"label", "my key"}, {"is_free_tier", false}, {"usage", 0}, {"limit", nullptr}}}}));
  KeyCheck check = check_openrouter_key(client, std::string("sk-or-1"));
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.code, "OK");
  EXPECT_EQ(check.message, "The OpenRouter key is valid.");
  EXPECT_EQ(check.label, "my key");
  EXPECT_EQ(check.is_free_tier, false);
  EXPECT_EQ(check.usage, 0.0) << "0 is a number, not null";
  EXPECT_EQ(check.limit, std::nullopt);
  {
    std::shared_lock lock(client.state().key_tier.mutex);
    ASSERT_TRUE(client.state().key_tier.value);
    EXPECT_TRUE(client.state().key_tier.value->second) << "not a free-tier key: a paid key";
  }
  EXPECT_EQ(key_check_to_json(check).dump(),
            R"({"ok":true,"status":200,"code":"OK","message":"The OpenRouter key is valid.","key_source":"settings","label":"my key","is_free_tier":false,"usage":0.0,"limit":null,"latency_ms":)" +
                std::to_string(check.latency_ms) + "}");
}

TEST_F(KeyCheckTest, AnswersThatAreNotTheExpectedJsonOrRefuse) {
  openrouter.script("GET", testkit::kOpenRouterKeyPath, text_reply("<html>ok</html>", 200, "text/html"));
  KeyCheck check = check_openrouter_key(client, std::string("sk-or-1"));
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.label, std::nullopt);
  EXPECT_EQ(check.is_free_tier, std::nullopt);
  EXPECT_EQ(check.usage, std::nullopt);
  {
    std::shared_lock lock(client.state().key_tier.mutex);
    EXPECT_FALSE(client.state().key_tier.value) << "the tier stays unknown";
  }
  openrouter.script("GET", testkit::kOpenRouterKeyPath, testkit::error_reply(401, "No auth credentials found"));
  check = check_openrouter_key(client, std::string("sk-or-wrong"));
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.status, 401);
  EXPECT_EQ(check.code, "AUTH_INVALID");
  EXPECT_NE(check.message.find("No auth credentials found"), std::string::npos) << check.message;
  {
    std::shared_lock lock(client.state().key_tier.mutex);
    EXPECT_FALSE(client.state().key_tier.value);
  }
  net::endpoints::ScopedOverride closed("openrouter", "http://127.0.0.1:9");
  check = check_openrouter_key(client, std::string("sk-or-1"));
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.status, std::nullopt);
  EXPECT_EQ(check.code, "NETWORK");
}

TEST_F(KeyCheckTest, OtherProvidersAreCheckedWithTheirModelList) {
  testkit::StubServer anthropic;
  testkit::FreeProviderStub gemini("gemini");
  testkit::OpenAiStub openai;
  net::endpoints::ScopedOverride a("anthropic", anthropic.base_url());
  net::endpoints::ScopedOverride g("gemini", gemini.base_url());
  net::endpoints::ScopedOverride o("openai", openai.base_url());
  anthropic.script("GET", "/v1/models", json_reply(json{{"data", json::array()}}));
  gemini.push_models(json_reply(json{{"data", json::array()}}));
  openai.script("GET", "/v1/models", testkit::error_reply(401, "Incorrect API key provided"));

  auto cfg = client.config();
  cfg.api_keys["anthropic"] = "sk-ant-stored";
  client.set_config(cfg);

  KeyCheck check = check_provider_key(client, "anthropic", std::string("  "));
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.key_source, "settings");
  EXPECT_EQ(check.is_free_tier, std::nullopt) << "Anthropic has no free models";
  auto request = anthropic.requests_to("/v1/models").back();
  EXPECT_EQ(request.header("x-api-key"), "sk-ant-stored");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(request.has_header("authorization"));

  check = check_provider_key(client, "gemini", std::string("gk-typed"));
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.is_free_tier, true);
  EXPECT_EQ(check.message, "The provider accepted the key.");
  EXPECT_EQ(gemini.model_requests().back().header("authorization"), "Bearer gk-typed");
  EXPECT_EQ(gemini.model_requests().back().header("accept"), "application/json");

  check = check_provider_key(client, "openai", std::string("sk-wrong"));
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.status, 401);
  EXPECT_EQ(check.code, "AUTH_INVALID");
  EXPECT_EQ(check.is_free_tier, std::nullopt);

  check = check_provider_key(client, "xai", kMask);
  EXPECT_EQ(check.code, "NO_API_KEY");
  EXPECT_EQ(check.key_source, "settings");
  EXPECT_EQ(check.status, std::nullopt);
  EXPECT_EQ(check.latency_ms, 0u);

  // "OpenRouter" is not "openrouter": no key of its own, no OpenRouter path.
  const std::size_t asked = openrouter.request_count();
  check = check_provider_key(client, "OpenRouter", std::nullopt);
  EXPECT_EQ(check.code, "NO_API_KEY");
  EXPECT_EQ(openrouter.request_count(), asked);
  // The exact name takes the OpenRouter check.
  openrouter.script("GET", testkit::kOpenRouterKeyPath, testkit::openrouter_key_reply(true));
  check = check_provider_key(client, "openrouter", std::string("sk-or-1"));
  EXPECT_EQ(check.label, "sk-or-v1-...");
}

TEST_F(KeyCheckTest, AKeyNeverGoesToTheHostedPlan) {
  testkit::FreeProviderStub gemini("gemini");
  testkit::StubServer plan;
  net::endpoints::ScopedOverride g("gemini", gemini.base_url());
  gemini.push_models(json_reply(json{{"data", json::array()}}));
  gemini.push_models(json_reply(json{{"data", json::array()}}));
  const std::string plan_base = plan.base_url();
  llm_client::hosted::set_plan_source([plan_base] {
    llm_client::hosted::PlanSnapshot snapshot;
    snapshot.base_url = plan_base;
    snapshot.providers = {"gemini"};
    snapshot.access_token = "plan-token";
    return std::optional(snapshot);
  });
  llm_client::hosted::set_plan_active(true);
  ASSERT_TRUE(llm_client::hosted::is_plan_address(providers::models_url("gemini"))) << "the plan serves gemini";

  auto cfg = client.config();
  cfg.api_keys["gemini"] = "gk-stored";
  client.set_config(cfg);
  // A typed key and the stored key alike are checked at the provider's own address.
  KeyCheck typed = check_provider_key(client, "gemini", std::string("gk-typed"));
  KeyCheck stored = check_provider_key(client, "gemini", std::nullopt);
  llm_client::hosted::set_plan_active(false);
  llm_client::hosted::set_plan_source(nullptr);

  EXPECT_TRUE(typed.ok) << typed.message;
  EXPECT_TRUE(stored.ok) << stored.message;
  auto asked = gemini.model_requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].header("authorization"), "Bearer gk-typed");
  EXPECT_EQ(asked[1].header("authorization"), "Bearer gk-stored");
  EXPECT_EQ(plan.request_count(), 0u);
}

TEST_F(KeyCheckTest, AProviderThatAnswersTooLateTimesOut) {
  testkit::FreeProviderStub mistral("mistral");
  net::endpoints::ScopedOverride m("mistral", mistral.base_url());
  testkit::Reply slow = json_reply(json{{"data", json::array()}});
  slow.head_delay = std::chrono::seconds(10);
  mistral.push_models(slow);
  KeyCheck check = check_provider_key(client, "mistral", std::string("mk"), ProviderCheckOptions{std::chrono::milliseconds(200)});
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.code, "TIMEOUT");
  EXPECT_EQ(check.status, std::nullopt);
  mistral.stop();
}

}  // namespace
}  // namespace velk::proxy
