/*
 * Keeps request and token counts per limit key and decides from them whether a call may go out
 * now, must wait or has used up its day. parse_rate_usage and rate_usage_text turn the ledger from
 * and into JSON, and in between it lives in memory. Checks and counts reach their bucket through
 * bucket(), which first clears what time has ended, so the code after it can trust the numbers. A
 * call is checked with check_rate_windows, counted with count_call on an estimate, then corrected
 * by settle_tokens or give_back_tokens, which find it again by its time and estimate.
 */
#include "llm_client/rate_ledger.hpp"

#include "json/json.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/counter_files.hpp"
#include "util/log.hpp"


#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>

namespace velk::llm_client {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// Eight hours, the same all year: a pacific day starts at 08:00 UTC in summer too.
constexpr std::int64_t kPacificShiftMs = 28'800'000;

// Rounds towards minus infinity, where C++ division rounds towards zero. For a = -1 and a day's
// length, q is 0 with a remainder of -1, so it drops to -1: a time just before the epoch belongs
// to the day before it.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Rounds up, so that waiting the returned seconds is never too short: 1 ms gives 1, 1000 give 1,
// 1001 give 2.
std::uint64_t ceil_secs(std::int64_t ms) {
  if (ms <= 0) return 0;
  return static_cast<std::uint64_t>((ms + 999) / 1000);
}

// Reading helpers: a wrong type makes the whole file unreadable.
struct Bad {};

// A number from 0 up may be held as signed or unsigned, and both pass; negative numbers and
// fractions do not. The check against `max` comes before the caller narrows the result, as for the
// 32-bit `today`.
std::uint64_t read_uint(const json::Json& v, std::uint64_t max) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) throw Bad{};
  auto n = v.get<std::uint64_t>();
  if (n > max) throw Bad{};
  return n;
}

std::int64_t read_int(const json::Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // A larger value would turn negative in the cast below.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Bad{};
    return static_cast<std::int64_t>(n);
  }
  if (!v.is_number_integer()) throw Bad{};
  return v.get<std::int64_t>();
}

// Unknown keys are skipped and missing ones keep their defaults, so {"today":1} is a valid bucket.
// Entries of `recent` keep the file's order and are not sorted here.
BucketUsage read_bucket(const json::Json& obj) {
  if (!obj.is_object()) throw Bad{};
  BucketUsage b;
  for (const auto& [k, v] : obj.items()) {
    if (k == "day") {
      if (!v.is_string()) throw Bad{};
      b.day = v.get<std::string>();
    } else if (k == "today") {
      b.today = static_cast<std::uint32_t>(read_uint(v, std::numeric_limits<std::uint32_t>::max()));
    } else if (k == "tokens_today") {
      b.tokens_today = read_uint(v, std::numeric_limits<std::uint64_t>::max());
    } else if (k == "recent") {
      if (!v.is_array()) throw Bad{};
      for (const auto& e : v) {
        if (!e.is_array() || e.size() != 2) throw Bad{};
        b.recent.emplace_back(read_int(e[0]), read_uint(e[1], std::numeric_limits<std::uint64_t>::max()));
      }
    } else if (k == "blocked_until_ms") {
      b.blocked_until_ms = read_int(v);
    } else if (k == "blocked_daily") {
      if (!v.is_boolean()) throw Bad{};
      b.blocked_daily = v.get<bool>();
    } else if (k == "blocked_reason") {
      if (!v.is_string()) throw Bad{};
      b.blocked_reason = v.get<std::string>();
    }
  }
  return b;
}

// Looks at neither the daily flag nor the reason: without an end time they block nothing.
bool all_zero(const BucketUsage& b) {
  return b.today == 0 && b.tokens_today == 0 && b.recent.empty() && b.blocked_until_ms == 0;
}

}  // namespace

std::string day_key(bool pacific_day, std::int64_t now_ms) {
  return utc_date_text(pacific_day ? now_ms - kPacificShiftMs : now_ms);
}

// Shifts into the key's own day, cuts to its start, adds a day and shifts back. For a pacific key
// at 07:59 UTC on 2 May, the shifted time is 23:59 on 1 May, so the result is 08:00 on 2 May. At
// an exact day start it gives the following one, so the result lies after `now_ms`.
std::int64_t next_day_start(bool pacific_day, std::int64_t now_ms) {
  if (pacific_day) return floor_div(now_ms - kPacificShiftMs, kDayMs) * kDayMs + kDayMs + kPacificShiftMs;
  return floor_div(now_ms, kDayMs) * kDayMs + kDayMs;
}

RateLedger parse_rate_usage(std::string_view text) {
  RateLedger ledger;
  auto value = json::parse(text);
  if (!value || !value->is_object()) return ledger;
  try {
    if (auto it = value->find("buckets"); it != value->end()) {
      if (!it->is_object()) throw Bad{};
      for (const auto& [key, b] : it->items()) ledger.buckets.emplace(key, read_bucket(b));
    }
  } catch (const Bad&) {
    // One bad bucket discards those already read as well, so a ledger is not left half filled.
    return RateLedger{};
  }
  std::erase_if(ledger.buckets, [](const auto& kv) { return all_zero(kv.second); });
  return ledger;
}

RateLedger load_rate_usage(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), {});
  // The iterators read the stream's buffer directly, so reaching the end of the file leaves `in`
  // true.
  RateLedger ledger = in ? parse_rate_usage(text) : RateLedger{};
  // Set even when the file is missing, so that the next save has a place to write to.
  ledger.path = path;
  return ledger;
}

namespace {
template <typename Number>
void put_number(std::string& out, Number n) {
  // The longest 64-bit number takes 20 characters, sign included, so the conversion cannot run out
  // of room and `ec` needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}
}  // namespace

// Written straight into the text, not through a JSON value or a format string: the file is
// rewritten after every call, and a busy minute fills `recent` with hundreds of entries.
std::string rate_usage_text(const RateLedger& ledger) {
  std::string out = "{\"buckets\":{";
  std::size_t recent = 0;
  for (const auto& [key, b] : ledger.buckets) recent += b.recent.size();
  // Only an estimate to spare regrowth; a longer text still fits, as the string grows.
  out.reserve(64 + ledger.buckets.size() * 192 + recent * 24);
  bool first = true;
  for (const auto& [key, b] : ledger.buckets) {
    if (!first) out.push_back(',');
    first = false;
    // Keys, days and reasons go through the JSON writer for quotes and escapes; numbers and flags
    // need neither.
    out += json::dump(json::Json(key));
    out += ":{\"day\":";
    out += json::dump(json::Json(b.day));
    out += ",\"today\":";
    put_number(out, b.today);
    out += ",\"tokens_today\":";
    put_number(out, b.tokens_today);
    out += ",\"recent\":[";
    bool first_call = true;
    for (const auto& [t, n] : b.recent) {
      out += first_call ? "[" : ",[";
      put_number(out, t);
      out.push_back(',');
      put_number(out, n);
      out.push_back(']');
      first_call = false;
    }
    out += "],\"blocked_until_ms\":";
    put_number(out, b.blocked_until_ms);
    out += b.blocked_daily ? ",\"blocked_daily\":true" : ",\"blocked_daily\":false";
    out += ",\"blocked_reason\":";
    out += json::dump(json::Json(b.blocked_reason));
    out.push_back('}');
  }
  out += "}}";
  return out;
}

void save_rate_usage(const RateLedger& ledger) {
  // A ledger straight from parse_rate_usage has no path and stays in memory. A failed write is
  // only logged, and the counts in memory go on.
  if (ledger.path.empty()) return;
  if (auto written = save_counter_file(ledger.path, rate_usage_text(ledger)); !written)
    util::logf("LIMITS", "Zähler konnten nicht gespeichert werden: {}", written.error());
}

// The reference stays valid while other buckets are added, since a map does not move its elements.
// Old calls are dropped from the front only, which relies on `recent` being oldest first.
BucketUsage& bucket(RateLedger& ledger, const LimitKey& key, std::int64_t now_ms) {
  std::string today = day_key(key.pacific_day, now_ms);
  BucketUsage& b = ledger.buckets[key.key];
  // A new day clears the day's counts but leaves `recent`, because the minute window runs on
  // across midnight.
  if (b.day != today) {
    b.day = today;
    b.today = 0;
    b.tokens_today = 0;
    // A daily block goes with its day even if its end lies later; another block stays until its
    // own time.
    if (b.blocked_daily) {
      b.blocked_until_ms = 0;
      b.blocked_daily = false;
    }
  }
  while (!b.recent.empty() && now_ms - b.recent.front().first > kMinuteWindowMs - 1) b.recent.pop_front();
  // The end is exclusive: at exactly `blocked_until_ms` the block is over.
  if (b.blocked_until_ms != 0 && b.blocked_until_ms <= now_ms) {
    b.blocked_until_ms = 0;
    b.blocked_daily = false;
    b.blocked_reason.clear();
  }
  return b;
}

void block_bucket(RateLedger& ledger, const LimitKey& key, std::int64_t until_ms, bool daily, const std::string& reason,
                  std::int64_t now_ms) {
  // Fetched first, so that an expired block is cleared before the new one is merged with it.
  BucketUsage& b = bucket(ledger, key, now_ms);
  // A shorter block does not cut a longer one, and a daily mark stays; the reason is the latest
  // one.
  b.blocked_until_ms = std::max(b.blocked_until_ms, until_ms);
  b.blocked_daily = b.blocked_daily || daily;
  b.blocked_reason = reason;
  // Fills the day's count too: with 12 requests counted and an rpd of 50, `today` becomes 50.
  if (daily && key.limit.rpd != 0) b.today = std::max(b.today, key.limit.rpd);
  save_rate_usage(ledger);
}

namespace {
// Puts `actual` in the place of a call's `estimated` tokens in each bucket: in the minute's entry
// counted at `counted_at_ms` and in the day's total.
void replace_estimate(RateLedger& ledger, const std::vector<LimitKey>& keys, std::int64_t counted_at_ms,
                      std::uint64_t estimated, std::uint64_t actual) {
  for (const auto& key : keys) {
    // Looked up without bucket(), so a missing key is skipped, not created.
    auto it = ledger.buckets.find(key.key);
    if (it == ledger.buckets.end()) continue;
    BucketUsage& b = it->second;
    // Searches from the newest and changes one entry only; calls with equal time and estimate are
    // interchangeable. If the entry has already left the window, just the day's total changes.
    for (auto e = b.recent.rbegin(); e != b.recent.rend(); ++e) {
      if (e->first == counted_at_ms && e->second == estimated) {
        e->second = actual;
        break;
      }
    }
    // Adds before subtracting, since an unsigned total would wrap below zero. With 2000 counted,
    // 2000 estimated and 300 used, 2300 - 2000 leaves 300.
    std::uint64_t raised = b.tokens_today + actual;
    b.tokens_today = raised > estimated ? raised - estimated : 0;
  }
}
}  // namespace

void settle_tokens(RateLedger& ledger, const std::vector<LimitKey>& keys, std::int64_t counted_at_ms,
                   std::uint64_t estimated, std::uint64_t actual) {
  // With 0 the estimate stands and nothing is saved.
  if (actual == 0) return;
  replace_estimate(ledger, keys, counted_at_ms, estimated, actual);
  save_rate_usage(ledger);
}

// Goes past settle_tokens, which would return on 0. The entry stays in `recent` with 0 tokens, so
// it still fills a place under rpm.
void give_back_tokens(RateLedger& ledger, const std::vector<LimitKey>& keys, std::int64_t counted_at_ms,
                      std::uint64_t estimated) {
  replace_estimate(ledger, keys, counted_at_ms, estimated, 0);
}

LimitUsage bucket_usage(RateLedger& ledger, const LimitKey& key, std::int64_t now_ms) {
  LimitUsage u;
  // Asked first, because bucket() would create the key.
  if (ledger.buckets.contains(key.key)) {
    const BucketUsage& b = bucket(ledger, key, now_ms);
    u.minute_requests = static_cast<std::uint32_t>(b.recent.size());
    for (const auto& e : b.recent) u.minute_tokens += e.second;
    u.today = b.today;
    u.tokens_today = b.tokens_today;
    u.blocked_secs = now_ms < b.blocked_until_ms ? ceil_secs(b.blocked_until_ms - now_ms) : 0;
    u.blocked_daily = b.blocked_daily;
  }
  u.reset_in_secs = ceil_secs(next_day_start(key.pacific_day, now_ms) - now_ms);
  return u;
}

// A full day returns at once, even if an earlier key only had to wait. Waits are compared over the
// keys and the longest is returned.
WindowCheck check_rate_windows(RateLedger& ledger, const std::vector<LimitKey>& keys, std::uint64_t tokens,
                               std::int64_t now_ms) {
  WindowCheck result;
  std::uint64_t longest = 0;
  for (const auto& key : keys) {
    const RateLimit& l = key.limit;
    BucketUsage& b = bucket(ledger, key, now_ms);
    std::int64_t wait_ms = 0;
    if (now_ms < b.blocked_until_ms) {
      if (b.blocked_daily) {
        // The same number serves as used and limit, so the day reads as full even when rpd is 0.
        std::uint64_t used = std::max<std::uint64_t>(b.today, l.rpd);
        return {WindowCheck::Kind::day_full, key.key, 0, b.blocked_until_ms, used, used, false};
      }
      wait_ms = b.blocked_until_ms - now_ms;
    }
    if (l.rpd != 0 && b.today >= l.rpd)
      return {WindowCheck::Kind::day_full, key.key, 0, next_day_start(key.pacific_day, now_ms), b.today, l.rpd, false};
    // The call counts for at most the whole limit: with a tpd of 100 and nothing used, a call of
    // 5000 gives 100 > 100 and passes.
    if (l.tpd != 0 && b.tokens_today + std::min(tokens, l.tpd) > l.tpd)
      return {WindowCheck::Kind::day_full, key.key, 0, next_day_start(key.pacific_day, now_ms), b.tokens_today, l.tpd,
              true};
    std::int64_t free_at = now_ms;
    // Waits for the entry whose leaving brings the count to rpm - 1. With an rpm of 3 and calls at
    // :00, :20 and :40, that is the first; at :50 the wait is 11 seconds.
    if (l.rpm != 0 && b.recent.size() >= l.rpm)
      free_at = std::max(free_at, b.recent[b.recent.size() - l.rpm].first + kMinuteWindowMs);
    if (l.tpm != 0) {
      // Plans with 90 percent of the limit: a tpm of 10,000 allows 9000.
      double scaled = static_cast<double>(l.tpm) * 0.9;
      std::uint64_t budget = scaled >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                              : static_cast<std::uint64_t>(scaled);
      // A call above the budget is cut to it, so it waits for an empty window, not for ever.
      std::uint64_t need = std::min(tokens, budget);
      std::uint64_t sum = 0;
      for (const auto& e : b.recent) sum += e.second;
      // Lets the oldest entries go one by one until the call fits. With 4000 counted and 5001
      // needed, 9001 exceeds 9000, so it waits for that entry to end.
      for (const auto& e : b.recent) {
        if (!(budget < need + sum)) break;
        free_at = std::max(free_at, e.first + kMinuteWindowMs);
        sum -= e.second;
      }
    }
    if (free_at > now_ms) wait_ms = std::max(wait_ms, free_at - now_ms);
    std::uint64_t secs = ceil_secs(wait_ms);
    // On a tie the earlier key stays named; with 0 seconds everywhere the result stays clear.
    if (secs > longest) {
      longest = secs;
      result = {WindowCheck::Kind::wait, key.key, secs, 0, 0, 0, false};
    }
  }
  return result;
}

// Checks no limit itself. Calls must come in time order, or bucket() would keep old entries behind
// newer ones.
void count_call(RateLedger& ledger, const std::vector<LimitKey>& keys, std::uint64_t tokens, std::int64_t now_ms) {
  for (const auto& key : keys) {
    BucketUsage& b = bucket(ledger, key, now_ms);
    b.today += 1;
    b.tokens_today += tokens;
    b.recent.emplace_back(now_ms, tokens);
  }
}

nlohmann::ordered_json rate_limit_to_json(const RateLimit& l) {
  nlohmann::ordered_json j;
  j["rpm"] = l.rpm;
  j["tpm"] = l.tpm;
  j["rpd"] = l.rpd;
  j["tpd"] = l.tpd;
  return j;
}

nlohmann::ordered_json limit_usage_to_json(const LimitUsage& u) {
  nlohmann::ordered_json j;
  j["minute_requests"] = u.minute_requests;
  j["minute_tokens"] = u.minute_tokens;
  j["today"] = u.today;
  j["tokens_today"] = u.tokens_today;
  j["blocked_secs"] = u.blocked_secs;
  j["blocked_daily"] = u.blocked_daily;
  j["reset_in_secs"] = u.reset_in_secs;
  return j;
}

}  // namespace velk::llm_client
