/*
 * Checks the rate-limit rows against a ledger, configuration and catalogue that the tests fill by
 * hand. The tests write buckets straight into the client's shared state under limits_mutex, change
 * the configuration through the client, then call rate_limit_rows or limit_catalog with a fixed
 * instant and find rows by key. Because the instant is a parameter, resets, minute windows and
 * block times can be compared as exact numbers. Settings and buckets build up within a test, so
 * later steps rely on what earlier ones left.
 */
#include "proxy/limits.hpp"

#include <gtest/gtest.h>

#include "llm_client/clock_testing.hpp"
#include "net/endpoints.hpp"
#include "proxy/test_support.hpp"
#include "testkit/provider_stubs.hpp"

namespace velk::proxy {
namespace {

using llm_client::RateLimit;
using llm_client::utc_ms;

// The pointer points into the vector passed in, so it dies when that vector is reassigned; tests
// that refresh their rows look the row up again. Null means that no row has the key.
const RateRow* row(const std::vector<RateRow>& rows, const std::string& key) {
  for (const auto& r : rows)
    if (r.key == key) return &r;
  return nullptr;
}

std::vector<std::string> keys_of(const std::vector<RateRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key);
  return out;
}

class Limits : public testing::ProxyTest {
 protected:
  // A bucket used `requests` times today, the last of them `ago_ms` before now.
  void used(const std::string& key, std::uint32_t requests, std::int64_t ago_ms = 1000, bool pacific = false) {
    std::lock_guard lock(client.state().limits_mutex);
    auto& b = client.state().ledger.buckets[key];
    // The day stamp decides whether the count belongs to today, and it must come from the same
    // calendar as the bucket's provider: Pacific for Gemini, UTC otherwise.
    b.day = llm_client::day_key(pacific, now);
    b.today = requests;
    b.tokens_today = requests * 100ull;
    // One entry is added however large `requests` is, so the day's count and the minute's count
    // differ: nine requests today still show as one in the last minute.
    b.recent.push_back({now - ago_ms, 100});
  }
  // Edits a copy and stores it back, so settings from earlier calls in the same test stay in
  // force.
  void configure(const std::function<void(llm_client::ModelConfig&)>& change) {
    auto cfg = client.config();
    change(cfg);
    client.set_config(cfg);
  }

  // Noon UTC is the same date in Pacific time, so both kinds of bucket get the same day here.
  // used() reads this member, so a test that moves the clock must set it first.
  std::int64_t now = utc_ms(2025, 10, 6, 12);
  testkit::OpenRouterStub openrouter;
  net::endpoints::ScopedOverride route{"openrouter", openrouter.base_url()};
};

TEST_F(Limits, TheOpenRouterRowNeedsAKeyAndShowsTheBusiestMinute) {
  EXPECT_EQ(row(rate_limit_rows(client, now), "openrouter:free"), nullptr);

  configure([](auto& c) {
    c.openrouter_key = "sk-or";
    c.api_keys["openrouter"] = "sk-or";
  });
  openrouter.script("GET", testkit::kOpenRouterKeyPath, testkit::openrouter_key_reply(true));
  // The shared bucket supplies the day's count (9), while the minute's figures come from the
  // per-model buckets below. The second of them gets another entry, making 2 requests and 100 + 50
  // = 150 tokens, which beats the first one's single request.
  used("openrouter:free", 9, 40'000);
  used("openrouter:free/a/one:free", 1, 1000);
  used("openrouter:free/b/two:free", 1, 1000);
  {
    std::lock_guard lock(client.state().limits_mutex);
    client.state().ledger.buckets["openrouter:free/b/two:free"].recent.push_back({now - 2000, 50});
  }
  auto rows = rate_limit_rows(client, now);
  const RateRow* r = row(rows, "openrouter:free");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->tier, 2);
  EXPECT_EQ(r->model, ":free");
  EXPECT_EQ(r->default_limit, (RateLimit{20, 0, 50, 0}));
  EXPECT_EQ(r->limit, r->default_limit);
  EXPECT_FALSE(r->custom);
  EXPECT_EQ(r->usage.today, 9u);
  EXPECT_EQ(r->usage.minute_requests, 2u) << "the model bucket with the most requests in the minute";
  EXPECT_EQ(r->usage.minute_tokens, 150u);

  configure([](auto& c) { c.rate_limits["openrouter:free"] = RateLimit{5, 0, 10, 0}; });
  rows = rate_limit_rows(client, now);
  r = row(rows, "openrouter:free");
  ASSERT_NE(r, nullptr);
  // The user's limit replaces the one in force, while the default stays readable beside it.
  EXPECT_EQ(r->limit, (RateLimit{5, 0, 10, 0}));
  EXPECT_TRUE(r->custom);
  EXPECT_EQ(r->default_limit, (RateLimit{20, 0, 50, 0}));
}

TEST_F(Limits, FreeProviderRowsAndPaidBuckets) {
  configure([](auto& c) {
    c.api_keys = {{"gemini", "gk"}, {"mistral", "mk"}, {"cerebras", "ck"}};
    // Has a key and a catalogue entry, yet gets no row because it is switched off.
    c.free_providers_off = {"cerebras"};
    c.paid_enabled = true;
    c.paid_provider = "anthropic";
    c.paid_model = "anthropic/claude-3.5-haiku";
  });
  catalogue({}, {},
            {{"gemini", {free_model("gemini", "gemini-2.5-flash"), free_model("gemini", "gemini-2.5-flash-lite"),
                         free_model("gemini", "gemma-3-27b-it")}},
             {"mistral", {free_model("mistral", "mistral-small-latest"), free_model("mistral", "codestral-latest")}},
             {"cerebras", {free_model("cerebras", "llama3.1-8b")}}});
  // Neither a key nor the configured paid model points to this bucket; use today alone brings its
  // row in.
  used("openai:gpt-4.1", 3);
  {
    // Used yesterday only.
    std::lock_guard lock(client.state().limits_mutex);
    auto& b = client.state().ledger.buckets["xai:grok-4"];
    b.day = "2025-10-05";
    b.today = 4;
  }
  auto rows = rate_limit_rows(client, now);
  // The exact list also fixes the order: free rows, the configured paid model, then other paid
  // buckets. Gemma is missing as Gemini's third model, both Mistral models share one row, and
  // yesterday's bucket is left out.
  EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"gemini:gemini-2.5-flash", "gemini:gemini-2.5-flash-lite",
                                                      "mistral:free", "anthropic:claude-3-5-haiku", "openai:gpt-4.1"}));
  const RateRow* m = row(rows, "mistral:free");
  EXPECT_EQ(m->model, "");
  EXPECT_EQ(m->default_limit, (RateLimit{50, 500'000, 0, 0}));
  EXPECT_EQ(row(rows, "gemini:gemini-2.5-flash-lite")->default_limit, (RateLimit{10, 250'000, 20, 0}));
  const RateRow* paid = row(rows, "anthropic:claude-3-5-haiku");
  EXPECT_EQ(paid->tier, 3);
  // The key uses the normalised name (prefix dropped, 3.5 written 3-5), but the row keeps the
  // model as configured.
  EXPECT_EQ(paid->model, "anthropic/claude-3.5-haiku");
  EXPECT_EQ(paid->default_limit, (RateLimit{50, 50'000, 0, 0}));
  EXPECT_EQ(row(rows, "openai:gpt-4.1")->usage.today, 3u);

  // The third Gemini model appears once it served a request today.
  used("gemini:gemma-3-27b-it", 1, 5000, true);
  rows = rate_limit_rows(client, now);
  ASSERT_NE(row(rows, "gemini:gemma-3-27b-it"), nullptr);
  EXPECT_EQ(row(rows, "gemini:gemma-3-27b-it")->default_limit, (RateLimit{30, 15'000, 14'400, 0}));
}

TEST_F(Limits, UsageSnapshotsAtTheEdges) {
  configure([](auto& c) { c.api_keys = {{"gemini", "gk"}}; });
  catalogue({}, {}, {{"gemini", {free_model("gemini", "gemini-2.5-flash")}}});
  // 07:30 UTC is still the previous day of a Pacific bucket; the next starts at 08:00.
  std::int64_t morning = utc_ms(2025, 10, 6, 7, 30);
  // Must come before used(), which takes both the day stamp and the request time from it.
  now = morning;
  used("gemini:gemini-2.5-flash", 2, 60'900, true);
  {
    std::lock_guard lock(client.state().limits_mutex);
    auto& b = client.state().ledger.buckets["gemini:gemini-2.5-flash"];
    // Goes to the front because it is older than the entry already there.
    b.recent.push_front({morning - 61'000, 100});
    b.blocked_until_ms = morning + 1200;
  }
  auto rows = rate_limit_rows(client, morning);
  const RateRow* g = row(rows, "gemini:gemini-2.5-flash");
  ASSERT_NE(g, nullptr);
  // From 07:30 to 08:00 is 1800 seconds.
  EXPECT_EQ(g->usage.reset_in_secs, 1800u);
  EXPECT_EQ(g->usage.today, 2u);
  EXPECT_EQ(g->usage.minute_requests, 1u) << "61 s ago no longer counts, 60.9 s ago does";
  // The 1200 ms left are rounded up to 2 seconds, so a block is not shown as over early.
  EXPECT_EQ(g->usage.blocked_secs, 2u);

  configure([](auto& c) {
    c.paid_enabled = true;
    c.paid_provider = "openai";
    c.paid_model = "gpt-4.1";
  });
  // Half a second before the UTC day ends: the 500 ms left must show as 1 second, not 0.
  std::int64_t late = utc_ms(2025, 10, 6, 23, 59, 59) + 500;
  rows = rate_limit_rows(client, late);
  const RateRow* p = row(rows, "openai:gpt-4.1");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->usage.reset_in_secs, 1u);
  EXPECT_EQ(p->usage.today, 0u) << "no bucket: zeros";
}

TEST_F(Limits, TheCatalogueListsEveryKnownModelOnce) {
  configure([](auto& c) {
    c.api_keys = {{"gemini", "gk"}};
    c.rate_limits["openai:gpt-4o-mini"] = RateLimit{1, 2, 3, 4};
  });
  // Capitals and surrounding spaces are deliberate: the keys looked up below have neither.
  catalogue({}, {paid_model("anthropic/Claude-3.5-Haiku", 1, 5), paid_model(" openai/gpt-4o-mini ", 0.15, 0.6),
                 paid_model("google/gemini-2.5-flash", 0.3, 2.5)},
            {{"gemini", {free_model("gemini", "gemini-2.5-flash-lite"), free_model("gemini", "gemini-2.5-pro-preview"),
                         free_model("gemini", "gemini-2.5-flash")}}});
  auto rows = limit_catalog(client, now);
  // Stops the test before the first row is indexed if the list is too short.
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0].key, "openrouter:free");
  EXPECT_EQ(rows[0].default_limit, (RateLimit{20, 0, 50, 0})) << "no key: the free-tier quota";
  ASSERT_NE(row(rows, "mistral:free"), nullptr);
  EXPECT_EQ(row(rows, "mistral:free")->tier, 2);
  // A provider without a catalogue entry brings its built-in models.
  bool github = false;
  for (const auto& r : rows) github = github || r.provider == "github";
  EXPECT_TRUE(github);

  const RateRow* haiku = row(rows, "anthropic:claude-3-5-haiku");
  ASSERT_NE(haiku, nullptr);
  EXPECT_EQ(haiku->default_limit, (RateLimit{50, 50'000, 0, 0}));
  EXPECT_EQ(haiku->tier, 3);
  const RateRow* mini = row(rows, "openai:gpt-4o-mini");
  ASSERT_NE(mini, nullptr);
  EXPECT_EQ(mini->default_limit, (RateLimit{500, 200'000, 0, 0}));
  EXPECT_EQ(mini->limit, (RateLimit{1, 2, 3, 4}));
  EXPECT_TRUE(mini->custom);
  // The same paid model has a second bucket for the road through OpenRouter, with no built-in
  // limits of its own.
  const RateRow* via_openrouter = row(rows, "openrouter:openai/gpt-4o-mini");
  ASSERT_NE(via_openrouter, nullptr);
  EXPECT_EQ(via_openrouter->default_limit, RateLimit{});
  // Listed once, as the free row that came first.
  const RateRow* flash = row(rows, "gemini:gemini-2.5-flash");
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->tier, 2);
  std::size_t count = 0;
  for (const auto& r : rows) count += r.key == "gemini:gemini-2.5-flash";
  EXPECT_EQ(count, 1u);
  // Free rows of a provider by rank, not in the provider's own order (flash-lite came first there).
  std::vector<std::string> gemini;
  for (const auto& r : rows)
    if (r.provider == "gemini" && r.tier == 2) gemini.push_back(r.model);
  ASSERT_EQ(gemini.size(), 3u);
  // Equal ranks may stand in either order, so only a rising rank fails.
  EXPECT_EQ(model_rank(gemini[0]) >= model_rank(gemini[1]) && model_rank(gemini[1]) >= model_rank(gemini[2]), true);
  EXPECT_EQ(gemini.back(), "gemini-2.5-flash-lite") << gemini[0] << " " << gemini[1];
  EXPECT_LT(model_rank("gemini-2.5-pro-preview"), model_rank("gemini-2.5-pro")) << "a preview ranks below its release";
}

}  // namespace
}  // namespace velk::proxy
