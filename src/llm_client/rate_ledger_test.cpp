#include "llm_client/rate_ledger.hpp"

#include "llm_client/clock_testing.hpp"
#include "llm_client/counter_files.hpp"
#include "util/test_tempdir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <iterator>

namespace velk::llm_client {
namespace {

LimitKey key(std::string name, RateLimit limit = {}, bool pacific = false) { return {std::move(name), limit, pacific}; }

TEST(RateLedger, LoadKeepsOnlyBucketsWithCounts) {
  struct Case {
    const char* text;
    std::size_t buckets;
  } cases[] = {
      // Only a daily flag and a reason: the bucket carries nothing and is dropped.
      {R"({"buckets":{"a":{"today":0,"tokens_today":0,"recent":[],"blocked_until_ms":0,"blocked_daily":true,"blocked_reason":"X"}}})", 0},
      {R"({"buckets":{"a":{"today":1}},"other":5})", 1},
      {R"({"buckets":{"a":{"today":1}},"buckets":{}})", 0},
      {R"({"buckets":{"a":{"today":1}}} x)", 0},
      {R"({"buckets":{"a":{"today":-1}}})", 0},
      {R"({"buckets":{"a":{"recent":[[1,2,3]]}}})", 0},
      {R"({"buckets":{"a":{"recent":[[1000,20]]},"b":{"blocked_until_ms":5}}})", 2},
      {R"({})", 0},
      {"garbage", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rate_usage(c.text).buckets.size(), c.buckets) << c.text;
}

// Every save is in the file at once, read back by another reader before any flush; the writer
// behind puts them on the disk at most once a second however often they change.
TEST(CounterFiles, SavedAtOnceAndPutOnTheDiskAtMostOnceASecond) {
  util::testing::TempDir dir;
  const auto path = dir.path() / "rate_usage.json";
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t before = counter_file_syncs();
  for (int i = 0; i < 200; ++i) {
    const std::string text = "{\"n\":" + std::to_string(i) + "}";
    ASSERT_TRUE(save_counter_file(path, text));
    std::ifstream in(path, std::ios::binary);
    ASSERT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
  // The first round comes by itself, without a wait of the saver's.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (counter_file_syncs() == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::uint64_t rounds = counter_file_syncs() - before;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(rounds, 1u);
  EXPECT_LE(static_cast<double>(rounds), seconds + 1.0) << rounds << " rounds in " << seconds << " s";
  sync_counter_files();  // the quit's flush returns once everything saved is on the disk
}

TEST(RateLedger, SaveAndLoadRoundTrip) {
  util::testing::TempDir dir;
  RateLedger ledger = load_rate_usage(dir.path() / "rate_usage.json");
  std::int64_t t = utc_ms(2025, 5, 1, 10);
  count_call(ledger, {key("openrouter:free", {0, 0, 50, 0})}, 1200, t);
  count_call(ledger, {key("openrouter:free", {0, 0, 50, 0})}, 300, t + 1);
  block_bucket(ledger, key("gemini:gemini-2.5-flash", {}, true), t + 60'000, false, "RATE_LIMITED", t);
  std::ifstream in(dir.path() / "rate_usage.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            R"({"buckets":{"gemini:gemini-2.5-flash":{"day":"2025-05-01","today":0,"tokens_today":0,"recent":[],)"
            R"("blocked_until_ms":)" + std::to_string(t + 60'000) +
                R"(,"blocked_daily":false,"blocked_reason":"RATE_LIMITED"},"openrouter:free":{"day":"2025-05-01",)"
                R"("today":2,"tokens_today":1500,"recent":[[)" + std::to_string(t) + "," "1200],[" +
                std::to_string(t + 1) + R"(,300]],"blocked_until_ms":0,"blocked_daily":false,"blocked_reason":""}}})");
  RateLedger again = load_rate_usage(dir.path() / "rate_usage.json");
  EXPECT_EQ(again.buckets, ledger.buckets);
}

TEST(RateLedger, MinuteWindowDayKeysAndBlocks) {
  RateLedger ledger;
  std::int64_t t = utc_ms(2025, 5, 2, 7, 59, 0);
  LimitKey gem = key("gemini:x", {}, true);
  LimitKey plain = key("cerebras:x");
  count_call(ledger, {gem, plain}, 10, t);
  EXPECT_EQ(bucket_usage(ledger, plain, t + 60'999).minute_requests, 1u);
  EXPECT_EQ(bucket_usage(ledger, plain, t + 61'000).minute_requests, 0u);
  // The Gemini day starts at 08:00 UTC, the others at midnight UTC.
  EXPECT_EQ(day_key(true, t), "2025-05-01");
  EXPECT_EQ(day_key(true, utc_ms(2025, 5, 2, 8)), "2025-05-02");
  EXPECT_EQ(bucket_usage(ledger, gem, utc_ms(2025, 5, 2, 7, 59, 30)).reset_in_secs, 30u);
  EXPECT_EQ(bucket(ledger, gem, utc_ms(2025, 5, 2, 8)).today, 0u);
  EXPECT_EQ(bucket(ledger, plain, utc_ms(2025, 5, 2, 8)).today, 1u);

  // A daily block ends with the day even when its end lies later; another block survives it.
  std::int64_t d = utc_ms(2025, 5, 3, 12);
  block_bucket(ledger, plain, d + 3 * 86'400'000LL, true, "FREE_DAILY_LIMIT", d);
  EXPECT_TRUE(bucket(ledger, plain, d).blocked_daily);
  EXPECT_EQ(bucket(ledger, plain, utc_ms(2025, 5, 4, 0, 0, 1)).blocked_until_ms, 0);
  block_bucket(ledger, gem, d + 3 * 86'400'000LL, false, "RATE_LIMITED", d);
  EXPECT_NE(bucket(ledger, gem, utc_ms(2025, 5, 4, 9)).blocked_until_ms, 0);
  // One millisecond of block left shows one second; a block in the past is lifted.
  block_bucket(ledger, plain, d + 1, false, "X", d);
  EXPECT_EQ(bucket_usage(ledger, plain, d).blocked_secs, 1u);
  EXPECT_EQ(bucket(ledger, plain, d + 1).blocked_reason, "");
  // A usage view does not create a bucket.
  EXPECT_EQ(bucket_usage(ledger, key("none"), d).today, 0u);
  EXPECT_FALSE(ledger.buckets.contains("none"));
}

TEST(RateLedger, SettleNeverGoesBelowZero) {
  RateLedger ledger;
  std::int64_t t = utc_ms(2025, 5, 2, 9);
  LimitKey k = key("a");
  count_call(ledger, {k}, 2000, t);
  settle_tokens(ledger, {k}, t, 2000, 0);
  EXPECT_EQ(ledger.buckets["a"].tokens_today, 2000u);
  settle_tokens(ledger, {k}, t, 2000, 300);
  EXPECT_EQ(ledger.buckets["a"].tokens_today, 300u);
  EXPECT_EQ(ledger.buckets["a"].recent.back().second, 300u);
  settle_tokens(ledger, {k}, t, 5000, 10);
  EXPECT_EQ(ledger.buckets["a"].tokens_today, 0u);
  settle_tokens(ledger, {key("missing")}, t, 5, 10);
  EXPECT_FALSE(ledger.buckets.contains("missing"));
}

TEST(RateLedger, WindowChecks) {
  RateLedger ledger;
  std::int64_t t0 = utc_ms(2025, 6, 1, 10);
  LimitKey rpm = key("rpm", {3, 0, 0, 0});
  for (int s : {0, 20, 40}) count_call(ledger, {rpm}, 1, t0 + s * 1000);
  // The fourth call at :50 waits for the oldest entry's 61 seconds: 11 seconds.
  WindowCheck c = check_rate_windows(ledger, {rpm}, 1, t0 + 50'000);
  EXPECT_EQ(c.kind, WindowCheck::Kind::wait);
  EXPECT_EQ(c.secs, 11u);
  EXPECT_EQ(c.key, "rpm");

  LimitKey tpm = key("tpm", {0, 10'000, 0, 0});
  count_call(ledger, {tpm}, 4000, t0);
  EXPECT_EQ(check_rate_windows(ledger, {tpm}, 5000, t0 + 1000).kind, WindowCheck::Kind::clear);
  EXPECT_EQ(check_rate_windows(ledger, {tpm}, 5001, t0 + 1000).kind, WindowCheck::Kind::wait);

  LimitKey rpd = key("rpd", {0, 0, 2, 0});
  count_call(ledger, {rpd}, 1, t0);
  count_call(ledger, {rpd}, 1, t0);
  c = check_rate_windows(ledger, {rpm, rpd}, 1, t0 + 50'000);
  EXPECT_EQ(c.kind, WindowCheck::Kind::day_full);
  EXPECT_EQ(c.until_ms, utc_ms(2025, 6, 2));
  EXPECT_EQ(c.used, 2u);
  EXPECT_EQ(c.limit, 2u);
  EXPECT_FALSE(c.tokens);

  // A token-per-day refusal names tokens, not requests.
  LimitKey tpd = key("tpd", {0, 0, 0, 10'000});
  count_call(ledger, {tpd}, 9000, t0);
  c = check_rate_windows(ledger, {tpd}, 2000, t0);
  EXPECT_EQ(c.kind, WindowCheck::Kind::day_full);
  EXPECT_TRUE(c.tokens);
  EXPECT_EQ(c.used, 9000u);
  EXPECT_EQ(c.limit, 10'000u);
  // A single call larger than the day's tokens passes while nothing was counted that day.
  EXPECT_EQ(check_rate_windows(ledger, {key("tpd2", {0, 0, 0, 100})}, 5000, t0).kind, WindowCheck::Kind::clear);
  EXPECT_EQ(check_rate_windows(ledger, {}, 5000, t0).kind, WindowCheck::Kind::clear);
}

}  // namespace
}  // namespace velk::llm_client
