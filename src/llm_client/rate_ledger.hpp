#pragma once
// The rate-limit counters: one bucket per limit key with the day's requests and tokens, the calls
// of the last 61 seconds and a provider's block, kept in rate_usage.json. The check of a call's
// windows against the buckets lives here too; the gate that waits, refuses or counts is in
// rate_gate.hpp. Every operation runs with the client's counters lock held by the caller.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::llm_client {

// The limits of one key; 0 means no limit for that window.
struct RateLimit {
  std::uint32_t rpm = 0;
  std::uint64_t tpm = 0;
  std::uint32_t rpd = 0;
  std::uint64_t tpd = 0;
  bool operator==(const RateLimit&) const = default;
};

// One limit that applies to a call.
struct LimitKey {
  std::string key;
  RateLimit limit;
  bool pacific_day = false;  // the day starts at 08:00 UTC
  bool operator==(const LimitKey&) const = default;
};

struct BucketUsage {
  std::string day;
  std::uint32_t today = 0;
  std::uint64_t tokens_today = 0;
  std::deque<std::pair<std::int64_t, std::uint64_t>> recent;  // (Unix ms, tokens), oldest first
  std::int64_t blocked_until_ms = 0;
  bool blocked_daily = false;
  std::string blocked_reason;
  bool operator==(const BucketUsage&) const = default;
};

struct RateLedger {
  std::filesystem::path path;  // empty: never written
  std::map<std::string, BucketUsage> buckets;
};

// A bucket as the window shows it.
struct LimitUsage {
  std::uint32_t minute_requests = 0;
  std::uint64_t minute_tokens = 0;
  std::uint32_t today = 0;
  std::uint64_t tokens_today = 0;
  std::uint64_t blocked_secs = 0;
  bool blocked_daily = false;
  std::uint64_t reset_in_secs = 0;
};

// The answer of a window check.
struct WindowCheck {
  enum class Kind { clear, wait, day_full };
  Kind kind = Kind::clear;
  std::string key;
  std::uint64_t secs = 0;       // wait
  std::int64_t until_ms = 0;    // day_full
  std::uint64_t used = 0;       // day_full: requests, or tokens when `tokens`
  std::uint64_t limit = 0;
  bool tokens = false;          // day_full came from the tokens-per-day limit
};

// An entry of `recent` counts for this long.
inline constexpr std::int64_t kMinuteWindowMs = 61'000;

// "%Y-%m-%d" of the UTC date of `now_ms`, shifted back 8 hours for a pacific-day key.
std::string day_key(bool pacific_day, std::int64_t now_ms);
// Unix ms of the next day start of a key (00:00 UTC, or 08:00 UTC for a pacific-day key).
std::int64_t next_day_start(bool pacific_day, std::int64_t now_ms);

// Reads the ledger; a missing or broken file gives an empty one. Buckets whose counters are all
// zero are dropped.
RateLedger load_rate_usage(const std::filesystem::path& path);
RateLedger parse_rate_usage(std::string_view text);
std::string rate_usage_text(const RateLedger& ledger);
void save_rate_usage(const RateLedger& ledger);

// The key's bucket, created when missing and brought up to date for `now_ms`.
BucketUsage& bucket(RateLedger& ledger, const LimitKey& key, std::int64_t now_ms);
void block_bucket(RateLedger& ledger, const LimitKey& key, std::int64_t until_ms, bool daily, const std::string& reason,
                  std::int64_t now_ms);
void settle_tokens(RateLedger& ledger, const std::vector<LimitKey>& keys, std::int64_t counted_at_ms,
                   std::uint64_t estimated, std::uint64_t actual);
// A call that failed used none of its estimate: its counted tokens go back (the request stays
// counted). Does not save.
void give_back_tokens(RateLedger& ledger, const std::vector<LimitKey>& keys, std::int64_t counted_at_ms,
                      std::uint64_t estimated);
LimitUsage bucket_usage(RateLedger& ledger, const LimitKey& key, std::int64_t now_ms);

// Whether the windows admit a call of `tokens` now; may bring buckets up to date, counts nothing.
WindowCheck check_rate_windows(RateLedger& ledger, const std::vector<LimitKey>& keys, std::uint64_t tokens,
                               std::int64_t now_ms);
// Counts one call of `tokens` in every window. Not saved here: the step after the call
// (router::record_call_outcome) saves the ledger once, with the call's outcome.
void count_call(RateLedger& ledger, const std::vector<LimitKey>& keys, std::uint64_t tokens, std::int64_t now_ms);

nlohmann::ordered_json rate_limit_to_json(const RateLimit& limit);
nlohmann::ordered_json limit_usage_to_json(const LimitUsage& usage);

}  // namespace velk::llm_client
