/*
 * Runs calls through the gate and the outcome record and then looks at the returned time, the
 * error or the ledger's buckets. Where time matters, a manual clock stands in for the real one, so
 * sleeping just moves it on and waits can be checked to the millisecond. The tests build their own
 * ModelClient, which gives each a ledger of its own. The OpenRouter probe talks to a local stub
 * whose address is overridden for the length of the test.
 */
#include "llm_client/rate_gate.hpp"

#include "llm_client/clock_testing.hpp"
#include "llm_client/test_support.hpp"
#include "llm_client/texts.hpp"
#include "net/endpoints.hpp"
#include "testkit/provider_stubs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velk::llm_client {
namespace {

using router::fetch_key_info;
using router::rate_limit_gate;
using router::record_call_outcome;

// Limits are given by position: requests per minute, tokens per minute, requests per day, tokens
// per day. The default of zeros makes a bucket that counts but never fills.
LimitKey key(std::string name, RateLimit limit = {}, bool pacific = false) { return {std::move(name), limit, pacific}; }

// retry comes before status, so a case that needs only an HTTP status passes nullopt for the third
// argument.
LlmError err(std::string code, std::string message = "", std::optional<std::uint64_t> retry = std::nullopt,
             std::optional<std::uint16_t> status = std::nullopt) {
  LlmError e;
  e.code = std::move(code);
  e.message = std::move(message);
  e.retry_after = retry;
  e.status = status;
  return e;
}

TEST(RateGate, WaitsForAFullMinuteWindowThenCounts) {
  ManualClock clock(utc_ms(2025, 6, 1, 10));
  testing::EventLog events;
  ModelClient client;
  std::vector<LimitKey> keys = {key("m", {2, 0, 0, 0})};
  ASSERT_TRUE(rate_limit_gate(client, keys, "model-x", "DAILY_LIMIT", "X", 100, 20));
  ASSERT_TRUE(rate_limit_gate(client, keys, "model-x", "DAILY_LIMIT", "X", 100, 20));
  // Both slots were taken at 10:00:00 and it is now 10:00:50, so the third call finds the minute
  // full.
  clock.advance(std::chrono::seconds(50));
  auto stamp = rate_limit_gate(client, keys, "model-x", "DAILY_LIMIT", "X", 100, 20);
  ASSERT_TRUE(stamp) << stamp.error().message;
  // The wait is 11 s, not 10: the gate lets the call through when the earlier ones are 61 s old,
  // at 10:01:01.
  EXPECT_EQ(clock.slept_ms(), 11'000);
  EXPECT_EQ(*stamp, utc_ms(2025, 6, 1, 10, 1, 1));
  auto waits = events.llm("limit_wait");
  // One event means that one sleep was enough and the second check passed.
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0]["model"], "model-x");
  EXPECT_EQ(waits[0]["secs"], 11);
  // The waiting call is counted once, when it passes, not when it starts to wait.
  EXPECT_EQ(client.state().ledger.buckets["m"].today, 3u);
}

TEST(RateGate, RefusesLongWaitsAndFullDays) {
  ManualClock clock(utc_ms(2025, 6, 1, 10));
  // The messages are compared word for word below, so the language has to be fixed.
  set_ui_language("en");
  ModelClient client;
  std::vector<LimitKey> minute = {key("m", {1, 0, 0, 0})};
  ASSERT_TRUE(rate_limit_gate(client, minute, "model-x", "DAILY_LIMIT", "X", 1, 61));
  // A wait of exactly the longest wait is accepted; one more second is refused.
  auto waited = rate_limit_gate(client, minute, "model-x", "DAILY_LIMIT", "X", 1, 61);
  EXPECT_TRUE(waited);
  // The call that waited was itself counted at 10:01:01, so the slot is taken again and the next
  // call also needs 61 s.
  auto refused = rate_limit_gate(client, minute, "model-x", "DAILY_LIMIT", "X", 1, 60);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "RATE_LIMITED");
  EXPECT_EQ(refused.error().retry_after, 61u);
  EXPECT_EQ(refused.error().message, "model-x: per-minute limit reached – free again in 61 s");

  std::vector<LimitKey> day = {key("d", {0, 0, 1, 0})};
  ASSERT_TRUE(rate_limit_gate(client, day, "m", "FREE_DAILY_LIMIT", "Free", 1, 20));
  // The longest wait of 20 s plays no part here; a full day is refused without sleeping.
  auto full = rate_limit_gate(client, day, "m", "FREE_DAILY_LIMIT", "Free", 1, 20);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, "FREE_DAILY_LIMIT");
  EXPECT_EQ(full.error().message, "Free: daily limit reached (1/1 requests) – available again at 00:00");
  // The clock stands at 10:01:01 after the earlier wait, which leaves 50,339 s until midnight.
  EXPECT_EQ(full.error().retry_after, static_cast<std::uint64_t>((utc_ms(2025, 6, 2) - clock.now() + 999) / 1000));

  std::vector<LimitKey> tokens = {key("t", {0, 0, 0, 1000})};
  ASSERT_TRUE(rate_limit_gate(client, tokens, "m", "DAILY_LIMIT", "Paid", 900, 20));
  // 900 + 200 would exceed 1000. The message reports 900 because a refused call is not added.
  auto over = rate_limit_gate(client, tokens, "m", "DAILY_LIMIT", "Paid", 200, 20);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Paid: daily token limit reached (900/1000 tokens) – available again at 00:00");
}

// Runs on the real clock with a day limit, so the nine surplus calls are refused instead of
// sleeping. If check and count were separate steps, several threads could see the same free slot
// and more than three would pass.
TEST(RateGate, CallsStartedTogetherCannotPassALimitTogether) {
  ModelClient client;
  std::vector<LimitKey> keys = {key("d", {0, 0, 3, 0})};
  // Atomic because the threads raise it at the same time.
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&] {
      if (rate_limit_gate(client, keys, "m", "DAILY_LIMIT", "X", 1, 0)) ++passed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 3);
}

TEST(RateGate, OutcomesSettleOrBlock) {
  ManualClock clock(utc_ms(2025, 6, 1, 10));
  ModelClient client;
  // Two different buckets make it visible which end of the list a block lands on; the 50 on the
  // last one is needed for the daily check further down.
  std::vector<LimitKey> keys = {key("first", {0, 0, 0, 0}), key("last", {0, 0, 50, 0})};
  auto stamp = rate_limit_gate(client, keys, "m", "FREE_DAILY_LIMIT", "Free", 2000, 20);
  ASSERT_TRUE(stamp);
  record_call_outcome(client, keys, *stamp, 2000, Answer{Usage{100, 50, 0, 0, {}, {}, true}, "ok"});
  // The 100 + 50 tokens really used have replaced the estimate of 2000.
  EXPECT_EQ(client.state().ledger.buckets["first"].tokens_today, 150u);

  struct Case {
    LlmError error;
    const char* blocked;
    std::int64_t until;
    bool daily;
  } cases[] = {
      {err("RATE_LIMITED", "", 2), "first", clock.now() + 5'000, false},
      {err("RATE_LIMITED", "", 7200), "first", clock.now() + 3'600'000, false},
      {err("HTTP_ERROR", "Too Many Requests", std::nullopt, 429), "first", clock.now() + 60'000, false},
      {err("FREE_DAILY_LIMIT"), "last", utc_ms(2025, 6, 2), true},
      {err("RATE_LIMITED", "limit exceeded: requests per day"), "last", utc_ms(2025, 6, 2), true},
  };
  for (const auto& c : cases) {
    // A new client for each case, so that a block from the previous row cannot satisfy this one.
    ModelClient fresh;
    // No gate ran for this client, hence the time and estimate of 0: there is nothing to give
    // back, only a block to set.
    record_call_outcome(fresh, keys, 0, 0, std::unexpected(c.error));
    auto& b = fresh.state().ledger.buckets[c.blocked];
    EXPECT_EQ(b.blocked_until_ms, c.until) << c.error.code;
    EXPECT_EQ(b.blocked_daily, c.daily) << c.error.code;
    EXPECT_EQ(b.blocked_reason, c.error.code);
    if (c.daily) {
      // A daily block also raises the day's count to its limit, so the bucket reads as used up
      // although no call was counted here.
      EXPECT_EQ(b.today, 50u);
    }
  }
  // Errors that are no limit leave the counters alone.
  ModelClient untouched;
  record_call_outcome(untouched, keys, 0, 0, std::unexpected(err("AUTH_INVALID", "bad key", std::nullopt, 401)));
  // Giving back an estimate must not create a bucket that did not exist.
  EXPECT_TRUE(untouched.state().ledger.buckets.empty());
}

// A failed call used none of the tokens the gate counted for it: its estimate goes back, so a run
// of failures never makes the gate refuse the program's own next call. The request stays counted.
TEST(RateGate, AFailedCallGivesBackItsTokenEstimate) {
  ManualClock clock(utc_ms(2025, 6, 1, 10));
  ModelClient client;
  // 30,000 tokens a minute: fifteen calls estimated at 2,000 each fill it.
  std::vector<LimitKey> keys = {key("minute", {1000, 30'000, 0, 0}), key("day", {0, 0, 1000, 0})};
  // None of the four is a quota error, so each takes the path that returns tokens without blocking
  // a bucket.
  const LlmError failures[] = {err("NETWORK", "connection reset"), err("TIMEOUT", "no answer in 120 s"),
                               err("UPSTREAM_UNAVAILABLE", "overloaded", std::nullopt, 503),
                               err("AUTH_INVALID", "bad key", std::nullopt, 401)};
  // The sixteenth call is the one that matters: with 15 × 2,000 tokens kept, it would need 32,000
  // of 30,000, and a longest wait of 0 turns that into a refusal.
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    auto stamp = rate_limit_gate(client, keys, "model-x", "DAILY_LIMIT", "X", 2000, 0);
    ASSERT_TRUE(stamp) << stamp.error().message;
    record_call_outcome(client, keys, *stamp, 2000, std::unexpected(failures[i % 4]));
  }
  auto& minute = client.state().ledger.buckets["minute"];
  // The clock never moves, so all sixteen requests are still inside the minute, each with its
  // tokens reduced to 0.
  EXPECT_EQ(minute.recent.size(), 16u);
  for (const auto& e : minute.recent) EXPECT_EQ(e.second, 0u);
  EXPECT_EQ(minute.tokens_today, 0u);
  EXPECT_EQ(client.state().ledger.buckets["day"].today, 16u);
  // A call that answered counts what it used.
  auto stamp = rate_limit_gate(client, keys, "model-x", "DAILY_LIMIT", "X", 2000, 0);
  ASSERT_TRUE(stamp);
  record_call_outcome(client, keys, *stamp, 2000, Answer{Usage{100, 50, 0, 0, {}, {}, true}, "ok"});
  // Exactly 150 shows that nothing from the sixteen failures was left over.
  EXPECT_EQ(minute.tokens_today, 150u);
}

TEST(RateGate, QuotaErrorsAndBuiltInLimits) {
  EXPECT_TRUE(router::is_quota_error(err("ALL_FREE_BUSY")));
  EXPECT_TRUE(router::is_quota_error(err("HTTP_ERROR", "", std::nullopt, 429)));
  // The code is not a quota code and no status is set; the message alone decides, in any letter
  // case.
  EXPECT_TRUE(router::is_quota_error(err("UPSTREAM_UNAVAILABLE", "RESOURCE EXHAUSTED for project")));
  EXPECT_FALSE(router::is_quota_error(err("UPSTREAM_UNAVAILABLE", "overloaded", std::nullopt, 503)));

  // "medium" has no entry of its own and gets the tightest quota.
  EXPECT_EQ(router::free_provider_limits("github", "x", "medium"), (RateLimit{1, 0, 8, 0}));
  EXPECT_EQ(router::free_provider_limits("github", "x", "low"), (RateLimit{15, 0, 150, 0}));
  EXPECT_EQ(router::free_provider_limits("mistral", "any", ""), (RateLimit{50, 500'000, 0, 0}));
  EXPECT_EQ(router::free_bucket_key("mistral", "Mistral-Large-Latest"), "mistral:free");
  EXPECT_EQ(router::free_bucket_key("gemini", "Gemini-2.5-Flash"), "gemini:gemini-2.5-flash");
  EXPECT_EQ(router::provider_model_limits("anthropic", "anthropic/claude-3.5-haiku"), (RateLimit{50, 50'000, 0, 0}));
  // Fits both the mini and the gpt-5 rule; the smaller token limit shows that mini is tested
  // first.
  EXPECT_EQ(router::provider_model_limits("openai", "openai/gpt-5-mini"), (RateLimit{500, 200'000, 0, 0}));
  EXPECT_EQ(router::provider_model_limits("openai", "openai/o3"), (RateLimit{500, 500'000, 0, 0}));
  EXPECT_EQ(router::provider_model_limits("gemini", "google/gemini-2.5-flash-lite"), (RateLimit{10, 250'000, 20, 0}));
  // The key uses the provider's own spelling: the vendor prefix is gone and 3.5 has become 3-5.
  EXPECT_EQ(router::model_bucket_key("anthropic", "anthropic/claude-3.5-haiku"), "anthropic:claude-3-5-haiku");

  ModelConfig cfg;
  cfg.paid_provider = "gemini";
  LimitKey paid = paid_model_window(cfg, "google/gemini-2.5-pro");
  EXPECT_EQ(paid.key, "gemini:gemini-2.5-pro");
  EXPECT_TRUE(paid.pacific_day);
  cfg.rate_limits["gemini:gemini-2.5-pro"] = RateLimit{1, 2, 3, 4};
  EXPECT_EQ(paid_model_window(cfg, "google/gemini-2.5-pro").limit, (RateLimit{1, 2, 3, 4}));

  ChatCompletionRequest r;
  r.messages = {{"user", "0123456789", {}, 0, 0}};
  // Ten characters give (10 + 2) / 3 = 4, plus the default 2000 for the answer.
  EXPECT_EQ(call_token_estimate(r), 2004u);
  r.max_tokens = 512;
  EXPECT_EQ(call_token_estimate(r), 516u);
  r.messages.push_back({"user", "", std::string("png"), 0, 0});
  r.messages.push_back({"user", "", std::string("png"), 0, 0});
  // Two pictures add 2200 to the 516 from before; their empty texts add nothing.
  EXPECT_EQ(call_token_estimate(r), 2716u);
}

TEST(RateGate, OpenRouterFreeTierProbe) {
  ManualClock clock(utc_ms(2025, 6, 1, 10));
  testkit::OpenRouterStub stub;
  net::endpoints::ScopedOverride route("openrouter", stub.base_url());
  stub.script("GET", testkit::kOpenRouterKeyPath, testkit::openrouter_key_reply(false));
  ModelClient client;
  ModelConfig cfg;
  cfg.openrouter_key = "sk-or";
  client.set_config(cfg);
  EXPECT_EQ(fetch_key_info(client), (RateLimit{20, 0, 1000, 0}));
  EXPECT_EQ(stub.requests_to(testkit::kOpenRouterKeyPath).at(0).header("authorization"), "Bearer sk-or");
  // The answer is kept for six hours.
  stub.script("GET", testkit::kOpenRouterKeyPath, testkit::openrouter_key_reply(true));
  // The stub would now report a free tier, so 1000 can only come from the cache.
  EXPECT_EQ(fetch_key_info(client).rpd, 1000u);
  EXPECT_EQ(stub.requests_to(testkit::kOpenRouterKeyPath).size(), 1u);
  // Exactly six hours is already too old, because the age must be below the maximum.
  clock.advance(std::chrono::hours(6));
  EXPECT_EQ(fetch_key_info(client).rpd, 50u);
  // A failed probe counts as a free-tier key.
  clock.advance(std::chrono::hours(7));
  stub.script("GET", testkit::kOpenRouterKeyPath, testkit::text_reply("oops", 500));
  EXPECT_EQ(fetch_key_info(client).rpd, 50u);

  // The windows of a free OpenRouter model: the per-model minute window first, the shared day last.
  auto windows = router::free_call_windows(client, cfg, "qwen/qwen3-235b-a22b:free");
  // No further probe is needed: the answer cached just above supplies 20 a minute and 50 a day.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].key, "openrouter:free/qwen/qwen3-235b-a22b:free");
  EXPECT_EQ(windows[0].limit, (RateLimit{20, 0, 0, 0}));
  EXPECT_EQ(windows[1].key, "openrouter:free");
  EXPECT_EQ(windows[1].limit, (RateLimit{0, 0, 50, 0}));
  // A configured quota is used in place of the probe and split the same way: 5 and 100 go to the
  // model's minute window, 7 to the shared day.
  cfg.rate_limits["openrouter:free"] = RateLimit{5, 100, 7, 0};
  windows = router::free_call_windows(client, cfg, "x:free");
  EXPECT_EQ(windows[0].limit, (RateLimit{5, 100, 0, 0}));
  EXPECT_EQ(windows[1].limit, (RateLimit{0, 0, 7, 0}));
  // The override for openrouter:free does not reach this id, so the built-in Gemini numbers apply,
  // with minute and day limits in one window.
  windows = router::free_call_windows(client, cfg, "gemini:gemini-2.5-flash");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0].pacific_day);
  EXPECT_EQ(windows[0].limit, (RateLimit{5, 250'000, 20, 0}));
}

}  // namespace
}  // namespace velk::llm_client
