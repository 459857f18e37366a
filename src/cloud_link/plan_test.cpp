#include "cloud_link/plan.hpp"

#include <gtest/gtest.h>

#include "testkit/cloud_stub.hpp"
#include "cloud_link/test_support.hpp"
#include "util/test_tempdir.hpp"

namespace velk::cloud_link {
namespace {

using util::testing::ScopedEnv;

TEST(CloudPlan, ReadsTheModelListsAndIgnoresWhatDoesNotFit) {
  const auto status = nlohmann::json::parse(R"({
    "active": true,
    "models": [
      {"id": "a/paid", "class": "paid", "code": true},
      {"id": "b/free", "class": "free", "chat": false},
      {"id": 7},
      "not an object",
      {"id": "c/chat", "chat": true}
    ],
    "providers": ["openai", 3, "anthropic"],
    "paid_default": "a/paid",
    "tokens_per_usd": -4,
    "talk_model_set": true
  })");
  auto p = plan_from_status(status, "https://velk.app//", "tok");
  EXPECT_EQ(p.base_url, "https://velk.app");
  EXPECT_EQ(p.token, "tok");
  EXPECT_EQ(p.paid_ids, std::vector<std::string>{"a/paid"});
  EXPECT_EQ(p.code_ids, std::vector<std::string>{"a/paid"});
  EXPECT_EQ(p.chat_ids, (std::vector<std::string>{"a/paid", "c/chat"}));
  EXPECT_EQ(p.providers, (std::vector<std::string>{"openai", "anthropic"}));
  EXPECT_EQ(p.paid_default, "a/paid");
  EXPECT_EQ(p.tokens_per_usd, 0.0);  // a negative rate is no rate
  EXPECT_TRUE(p.talk_model_set);
}

// The plan's life against a stub cloud: it starts with an active status and ends when the cloud
// says so, switching the hosted key source back to the user's own keys and telling the user.
TEST(CloudPlan, EndOfThePlanFallsBackToOwnKeys) {
  testkit::CloudLinkStub stub;
  stub.serve_account();
  ScopedEnv url("VELK_CLOUD_URL", stub.base_url());
  util::testing::TempDir tmp;
  auto store = testing::vault_in(tmp.path());
  auto link = new_link(testing::config_in(tmp.path()), Timing{}, store);
  link->app = true;
  std::vector<std::string> notes;
  int applied = 0;
  link->services.notify = [&](const std::string& title, const std::string&) { notes.push_back(title); };
  link->services.apply_settings = [&](const settings::AppSettings&) { ++applied; };
  change_config(*link, [&](CloudConfig& c) { c.token = stub.account().token; });
  auto s = store.read();
  s.ai_source = "velk";
  ASSERT_TRUE(store.write(s));

  stub.with_account([](auto& a) {
    a.ai_status = {{"active", true}, {"plan", "ai_pro"}, {"tokens_per_usd", 250000.0},
                   {"models", {{{"id", "m/pro"}, {"class", "paid"}}}}};
  });
  refresh_plan(*link, "ai_pro");
  auto plan = ai_plan_snapshot();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->base_url, stub.base_url());
  EXPECT_EQ(plan->paid_ids, std::vector<std::string>{"m/pro"});
  EXPECT_EQ(ai_key_source(store.read()), "velk");
  auto shown = velk_ai_status(*link);
  EXPECT_EQ(shown["source"], "velk");
  EXPECT_EQ(shown["own_keys"], false);
  EXPECT_EQ(shown["tokens_per_usd"], 250000.0);
  EXPECT_TRUE(notes.empty());

  // A failing cloud keeps the plan; an inactive answer ends it.
  stub.with_account([](auto& a) { a.ai_status_code = 503; });
  refresh_plan(*link, "ai_pro");
  EXPECT_TRUE(ai_plan_snapshot());
  stub.with_account([](auto& a) {
    a.ai_status_code = 200;
    a.ai_status = {{"active", false}, {"plan", "free"}};
  });
  refresh_plan(*link, "ai_pro");
  EXPECT_FALSE(ai_plan_snapshot());
  EXPECT_EQ(store.read().ai_source, "own");
  EXPECT_EQ(notes, std::vector<std::string>{"VELK AI Pro"});
  EXPECT_GE(applied, 2);

  // Signed out: no request, no plan, and the status is null.
  change_config(*link, [](CloudConfig& c) { c.token.clear(); });
  EXPECT_TRUE(velk_ai_status(*link).is_null());
}

}  // namespace
}  // namespace velk::cloud_link
