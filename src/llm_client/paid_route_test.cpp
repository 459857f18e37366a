/*
 * Runs complete_paid against local stubs of OpenAI, OpenRouter and Anthropic and checks what is
 * sent, charged, stored and refused. A test queues the stub's answer first, makes the call, then
 * reads the recorded requests and the client's state. Where a case needs a certain spend,
 * reservation or catalogue price, the test writes it straight into client.state(). The fixture
 * gives each test its own directory, a manual clock and endpoint overrides that lead to the stubs.
 */
#include "llm_client/complete.hpp"

#include "llm_client/clock_testing.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/test_support.hpp"
#include "llm_client/texts.hpp"
#include "net/endpoints.hpp"
#include "testkit/provider_stubs.hpp"
#include "util/test_tempdir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace velk::llm_client {
namespace {

using nlohmann::json;
using testkit::chat_answer;
using testkit::json_reply;

class PaidRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare messages word for word, so the language is pinned.
    set_ui_language("en");
    client = new_limits_state(dir.path());
  }
  ModelConfig config(std::string provider, std::string model = "openai/gpt-4.1") {
    ModelConfig c;
    c.paid_enabled = true;
    c.paid_provider = std::move(provider);
    c.paid_model = std::move(model);
    c.api_keys = {{"openai", "sk-oa"}, {"openrouter", "sk-or"}, {"anthropic", "sk-ant"}};
    // A provider without an entry, such as xai, gets an empty key here, because operator[] inserts
    // an empty string. For openrouter the key is left in api_keys alone. The lookup goes through
    // c.paid_provider because the parameter has been moved from.
    c.paid_api_key = c.paid_provider == "openrouter" ? "" : c.api_keys[c.paid_provider];
    return c;
  }
  ChatCompletionRequest request() {
    ChatCompletionRequest r;
    r.messages = {message_new("user", "Write a haiku")};
    return r;
  }
  // Returns the whole file, or an empty string if it cannot be opened.
  std::string spend_file() {
    std::ifstream in(dir.path() / "paid_spend.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Fixes the date, so the spend month is 2025-09 whenever the test runs.
  ManualClock clock{utc_ms(2025, 9, 10, 12)};
  util::testing::TempDir dir;
  testkit::OpenAiStub openai;
  testkit::OpenRouterStub openrouter;
  testkit::AnthropicStub anthropic;
  // The overrides have to follow the stubs: their initialisers need base_url(), and reverse
  // destruction lifts each override before its server goes away.
  net::endpoints::ScopedOverride r1{"openai", openai.base_url()};
  net::endpoints::ScopedOverride r2{"openrouter", openrouter.base_url()};
  net::endpoints::ScopedOverride r3{"anthropic", anthropic.base_url()};
  ModelClient client;
};

TEST_F(PaidRouteTest, PricedRecordedAndReported) {
  testing::EventLog events;
  // The answer carries token counts but no cost, so the route has to price it: (1000 × 15 + 500 ×
  // 75) / 1,000,000 = 0.0525 USD.
  openai.push(json_reply(chat_answer("five seven five", testkit::usage_json(1000, 500))));
  auto c = complete_paid(client, config("openai"), request(), "openai/gpt-4.1");
  ASSERT_TRUE(c) << c.error().message;
  // Not in the catalogue: the built-in prices, 15 and 75 dollars per million tokens.
  EXPECT_DOUBLE_EQ(c->cost_usd, 0.0525);
  EXPECT_TRUE(c->cost_assumed);  // and the cost says so
  EXPECT_EQ(c->model, "openai/gpt-4.1");
  EXPECT_EQ(openai.chat_requests().at(0).json()["model"], "gpt-4.1");
  EXPECT_EQ(openai.chat_requests().at(0).header("authorization"), "Bearer sk-oa");
  // Paid calls that succeed set last_free_model too.
  EXPECT_EQ(client.last_free_model(), "openai/gpt-4.1");
  auto spend = events.llm("spend");
  ASSERT_EQ(spend.size(), 1u);
  EXPECT_EQ(spend[0]["spend"]["month"], "2025-09");
  EXPECT_DOUBLE_EQ(spend[0]["spend"]["spent_usd"].get<double>(), 0.0525);
  // No budget is set in this test; the remainder is then null, not 0.
  EXPECT_TRUE(spend[0]["spend"]["remaining_usd"].is_null());
  EXPECT_EQ(spend[0]["spend"]["requests"], 1);
  std::string file = spend_file();
  EXPECT_NE(file.find("\"spent_usd\": 0.0525"), std::string::npos) << file;
  EXPECT_NE(file.find("\"prompt_tokens\": 1000"), std::string::npos) << file;
  // The counters survive a restart.
  ModelClient again = new_limits_state(dir.path());
  EXPECT_EQ(again.state().spend.requests, 1u);
  EXPECT_EQ(again.state().ledger.buckets.count("openai:gpt-4.1"), 1u);
}

TEST_F(PaidRouteTest, OpenRouterCostIsChargedAndAnthropicGetsItsOwnId) {
  openrouter.push(json_reply(chat_answer("ok", testkit::OpenRouterStub::usage(10, 20, 0.0031))));
  auto c = complete_paid(client, config("openrouter"), request(), "anthropic/claude-3.5-sonnet");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_DOUBLE_EQ(c->cost_usd, 0.0031);
  EXPECT_FALSE(c->cost_assumed);  // the provider's own figure
  EXPECT_EQ(openrouter.chat_requests().at(0).json()["model"], "anthropic/claude-3.5-sonnet");

  anthropic.push(json_reply(testkit::AnthropicStub::message({testkit::AnthropicStub::text_block("hi")}, 100, 10, 50, 0)));
  auto a = complete_paid(client, config("anthropic"), request(), "anthropic/claude-3.5-sonnet");
  ASSERT_TRUE(a) << a.error().message;
  // The prefix is cut and the dot in the version becomes a hyphen, while the completion keeps the
  // full id.
  EXPECT_EQ(anthropic.message_requests().at(0).json()["model"], "claude-3-5-sonnet");
  EXPECT_EQ(a->model, "anthropic/claude-3.5-sonnet");
  EXPECT_EQ(a->prompt_tokens, 150u);  // input plus cache reads
  // The 50 cache reads count in prompt_tokens but not in this price: 100 × 15 + 10 × 75 gives
  // 0.00225 USD.
  EXPECT_DOUBLE_EQ(a->cost_usd, (100 * 15.0 + 10 * 75.0) / 1e6);
  EXPECT_TRUE(a->cost_assumed);

  // A model the catalogue prices is counted at its own price.
  {
    // The lock has to end with this block: complete_paid takes the same mutex to look up the price
    // and would otherwise wait on its own thread.
    std::lock_guard lock(client.state().catalogue_mutex);
    PaidModel listed;
    listed.id = "openai/gpt-4.1";
    listed.prompt_usd_per_m = 2.0;
    listed.completion_usd_per_m = 8.0;
    client.state().catalogue.openrouter_paid.push_back(listed);
  }
  openai.push(json_reply(chat_answer("ok", testkit::usage_json(1000, 500))));
  auto priced = complete_paid(client, config("openai"), request(), "openai/gpt-4.1");
  ASSERT_TRUE(priced) << priced.error().message;
  // 0.006 USD, against 0.0525 at the default prices, so a lookup that missed the entry would show.
  EXPECT_DOUBLE_EQ(priced->cost_usd, (1000 * 2.0 + 500 * 8.0) / 1e6);
  EXPECT_FALSE(priced->cost_assumed);
}

TEST_F(PaidRouteTest, RefusalsBeforeAnyRequest) {
  // Both the configured model and the call's model are empty, so there is nothing to fall back on.
  ModelConfig off = config("openai", "");
  auto r = complete_paid(client, off, request(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "PAID_NOT_CONFIGURED");
  EXPECT_EQ(r.error().message, text("paid_not_configured"));
  ModelConfig no_key = config("xai", "x-ai/grok-4");
  no_key.paid_api_key.clear();
  r = complete_paid(client, no_key, request(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No API key stored for xai (Settings → AI → Paid models and costs).");

  ModelConfig monthly = config("openai");
  monthly.paid_budget_usd = 10;
  // Exactly at the limit: spending equal to the budget already refuses.
  client.state().spend.spent_usd = 10.0;
  r = complete_paid(client, monthly, request(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "BUDGET_EXCEEDED");
  EXPECT_EQ(r.error().message, "Monthly budget for paid models reached (10.00 of 10.00 USD).");

  ModelConfig daily = config("openai");
  daily.paid_daily_budget_usd = 1;
  // This config has no monthly budget, so only the day's dollar can refuse the call.
  client.state().spend.spent_usd = 1.0;
  client.state().spend.day_spent_usd = 1.0;
  r = complete_paid(client, daily, request(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "BUDGET_EXCEEDED");
  EXPECT_EQ(r.error().message,
            "Daily budget used up: 1.00 of 1.00 USD spent today – paid models are paused until tomorrow.");
  set_ui_language("de");
  r = complete_paid(client, daily, request(), "");
  EXPECT_EQ(r.error().message,
            "Tagesbudget aufgebraucht: heute 1.00 von 1.00 USD ausgegeben – Bezahlmodelle pausieren bis morgen.");
  set_ui_language("en");
  EXPECT_TRUE(openai.chat_requests().empty());
  // No ledger bucket exists, which shows that the refusals came before the rate gate.
  EXPECT_TRUE(client.state().ledger.buckets.empty());

  // Calls under way hold part of the budget: the refusal names what was spent and what they hold
  // apart, never their sum as "spent".
  client.state().spend.spent_usd = 9.25;
  client.state().spend.day_spent_usd = 0.5;
  // 9.25 + 0.75 is exactly 10.00 in binary, so the monthly check meets its limit without rounding.
  // For the day, 0.50 + 0.75 is over 1.00.
  client.state().spend_reserved = 0.75;
  r = complete_paid(client, monthly, request(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Monthly budget for paid models reached: 9.25 USD spent and 0.75 USD reserved for calls under way, of 10.00 USD.");
  ModelConfig day_only = config("openai");
  day_only.paid_daily_budget_usd = 1;
  r = complete_paid(client, day_only, request(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Daily budget used up: 0.50 USD spent today and 0.75 USD reserved for calls under way, of 1.00 USD – paid "
            "models are paused until tomorrow.");
  // Set by hand, so no BudgetReservation gives it back. Left at 0.75, it would make the last call
  // below fail.
  client.state().spend_reserved = 0;
  EXPECT_TRUE(openai.chat_requests().empty());

  // 9.99 of 10 spent: the call goes through even though it costs more.
  client.state().spend.spent_usd = 9.99;
  client.state().spend.day_spent_usd = 0;
  openai.push(json_reply(chat_answer("ok", testkit::usage_json(1000, 500))));
  EXPECT_TRUE(complete_paid(client, monthly, request(), ""));
}

TEST_F(PaidRouteTest, AFailedRequestIsNotCharged) {
  testing::EventLog events;
  openai.push(testkit::error_reply(401, "bad key"));
  auto r = complete_paid(client, config("openai"), request(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "AUTH_INVALID");
  EXPECT_EQ(client.state().spend.requests, 0u);
  EXPECT_TRUE(events.llm("spend").empty());
  // The early return on the failed request has to release the reservation through its destructor.
  EXPECT_EQ(client.state().spend_reserved, 0.0);
}

TEST_F(PaidRouteTest, CallsStartedTogetherCannotOverrunTheBudget) {
  ModelConfig cfg = config("openai");
  // The outcome does not hang on timing. While the first call runs, its reservation of about 0.15
  // USD blocks the others; once it has ended, its charge of 0.0525 USD is over the budget as well.
  cfg.paid_budget_usd = 0.05;
  // Each call may cost about 0.15 USD by its estimate; only the first fits the budget.
  openai.push(json_reply(chat_answer("ok", testkit::usage_json(1000, 500))));
  openai.script("POST", testkit::OpenAiStub::kPath, [] {
    auto r = json_reply(chat_answer("ok", testkit::usage_json(1000, 500)));
    // A slow answer keeps the reservation held while the other threads reach the check.
    r.head_delay = std::chrono::milliseconds(200);
    return r;
  }());
  // Sized up front, so each thread writes its own slot without a lock and the vector never
  // reallocates.
  std::vector<std::expected<Completion, LlmError>> results(4, std::unexpected(LlmError{}));
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { results[i] = complete_paid(client, cfg, request(), ""); });
  for (auto& t : threads) t.join();
  int passed = 0, refused = 0;
  for (const auto& r : results) {
    if (r) ++passed;
    if (!r && r.error().code == "BUDGET_EXCEEDED") ++refused;
  }
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(refused, 3);
  // An exact comparison works: one reservation was added to zero and the same amount subtracted.
  EXPECT_EQ(client.state().spend_reserved, 0.0);
}

TEST_F(PaidRouteTest, APlanAddressNeverSeesTheUsersKey) {
  testkit::OpenAiStub mistral;
  std::string base = mistral.base_url();
  hosted::set_plan_source([base] {
    hosted::PlanSnapshot plan;
    plan.base_url = base;
    plan.providers = {"mistral"};
    plan.access_token = "plan-token";
    return plan;
  });
  hosted::set_plan_active(true);
  mistral.script("POST", "/api/ai/v1/mistral/chat/completions", json_reply(chat_answer("ok")));
  ModelConfig cfg = config("mistral", "mistralai/mistral-large");
  // Differs from the plan's token, so the header check below can tell which of the two was sent.
  cfg.paid_api_key = "users-own-key";
  auto r = complete_paid(client, cfg, request(), "");
  // The plan settings live outside the fixture. They are reset before the first ASSERT, which
  // would leave the function on failure and let the plan leak into later tests.
  hosted::set_plan_active(false);
  hosted::set_plan_source(nullptr);
  ASSERT_TRUE(r) << r.error().message;
  auto got = mistral.requests_to("/api/ai/v1/mistral/chat/completions");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer plan-token");
}

}  // namespace
}  // namespace velk::llm_client
