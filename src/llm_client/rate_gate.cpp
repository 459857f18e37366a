/*
 * Keeps calls within the providers' limits by counting them before they are sent and correcting
 * the count afterwards. A caller builds the windows with free_call_windows or paid_model_window,
 * passes them to rate_limit_gate, makes the call, and then hands the same windows, estimate and
 * returned time to record_call_outcome. Both steps work on the one ledger in the client's state
 * and touch it only under limits_mutex. The cached OpenRouter tier has its own lock, so probing it
 * does not hold up the counters.
 */
#include "llm_client/rate_gate.hpp"

#include "events/events.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/providers.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "net/http_client.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velk::llm_client {

std::uint64_t call_token_estimate(const ChatCompletionRequest& request) {
  std::uint64_t chars = 0, images = 0;
  for (const auto& m : request.messages) {
    chars += char_count(m.content);
    if (m.image) ++images;
  }
  // A max_tokens of 8000 still reserves 2000, so one generous setting does not use up a minute's
  // tokens in advance; a max_tokens of 0 reserves nothing for the answer.
  std::uint64_t allowance = request.max_tokens ? std::min<std::uint64_t>(*request.max_tokens, 2000) : 2000;
  return 1100 * images + (chars + 2) / 3 + allowance;
}

// A configured limit replaces the built-in one as a whole, not field by field. It is looked up
// under the finished bucket key, so the configuration must use that same lower-case form, such as
// "gemini:gemini-2.5-pro".
LimitKey paid_model_window(const ModelConfig& config, std::string_view model) {
  LimitKey key;
  key.key = router::model_bucket_key(config.paid_provider, model);
  if (auto it = config.rate_limits.find(key.key); it != config.rate_limits.end()) {
    key.limit = it->second;
  } else {
    key.limit = router::provider_model_limits(config.paid_provider, model);
  }
  // Decides when the bucket's day starts over; record_call_outcome passes it to next_day_start.
  key.pacific_day = config.paid_provider == "gemini";
  return key;
}

}  // namespace velk::llm_client

namespace velk::router {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

constexpr std::int64_t kKeyInfoMaxAgeMs = 21'600'000;

}  // namespace

// The four numbers are requests per minute, tokens per minute, requests per day and tokens per
// day; 0 means no limit. The comparisons run on the lower-cased native id, where "openai/o3" has
// become "o3", which is what lets the prefix tests below match.
RateLimit provider_model_limits(std::string_view provider, std::string_view model) {
  std::string id = llm_client::lower_unicode(native_model_id(provider, model));
  if (provider == "xai") return {480, 2'000'000, 0, 0};
  if (provider == "anthropic") return contains(id, "haiku") ? RateLimit{50, 50'000, 0, 0} : RateLimit{50, 30'000, 0, 0};
  if (provider == "gemini") {
    if (contains(id, "gemma")) return {30, 15'000, 14'400, 0};
    if (contains(id, "flash-lite")) return {10, 250'000, 20, 0};
    return {5, 250'000, 20, 0};
  }
  if (provider == "openai") {
    // Must come before the gpt-5 test: gpt-5-mini fits both and has 200,000 tokens a minute, not
    // 500,000.
    if (contains(id, "mini") || contains(id, "nano")) return {500, 200'000, 0, 0};
    if (id.starts_with("gpt-5") || id.starts_with("o3") || id.starts_with("o4")) return {500, 500'000, 0, 0};
    return {500, 30'000, 0, 0};
  }
  // An unlisted provider gets four zeros and so is not limited by the built-in numbers.
  return {};
}

RateLimit free_provider_limits(std::string_view provider, std::string_view model, std::string_view tier) {
  if (provider == "cerebras") return {30, 60'000, 14'400, 1'000'000};
  if (provider == "mistral") return {50, 500'000, 0, 0};
  if (provider == "github") {
    if (tier == "low") return {15, 0, 150, 0};
    if (tier == "high") return {10, 0, 50, 0};
    // Reached by every other tier, including the empty one that free_call_windows passes when the
    // model has no catalogue entry, so an unknown model gets the tightest quota.
    return {1, 0, 8, 0};
  }
  if (provider == "gemini") return provider_model_limits("gemini", model);
  return {};
}

// All Mistral models count into one bucket. For Gemini the result can equal model_bucket_key's:
// free and paid calls to gemini-2.5-pro both use "gemini:gemini-2.5-pro" and share its count.
std::string free_bucket_key(std::string_view provider, std::string_view model) {
  if (provider == "mistral") return "mistral:free";
  return std::string(provider) + ":" + llm_client::lower_unicode(model);
}

std::string model_bucket_key(std::string_view provider, std::string_view model) {
  return std::string(provider) + ":" + llm_client::lower_unicode(native_model_id(provider, model));
}

// Matches plain substrings in lower-cased text. record_call_outcome relies on it to choose between
// blocking until the next day and a short block.
bool mentions_per_day(std::string_view text) {
  std::string l = llm_client::lower_unicode(text);
  for (std::string_view w : {"per day", "perday", "per-day", "daily", "requests_per_day", "free-models-per-day", "rpd"})
    if (contains(l, w)) return true;
  return false;
}

// One sign is enough: a known code, status 429, or the wording of the message. A 503 whose message
// says "RESOURCE EXHAUSTED" therefore counts, while a plain "overloaded" does not.
bool is_quota_error(const LlmError& e) {
  for (std::string_view c :
       {"DAILY_LIMIT", "RATE_LIMITED", "ALL_FREE_BUSY", "BUDGET_EXCEEDED", "FREE_DAILY_LIMIT", "INSUFFICIENT_CREDITS"})
    if (e.code == c) return true;
  if (e.status && *e.status == 429) return true;
  std::string m = llm_client::lower_unicode(e.message);
  for (std::string_view w : {"quota", "rate limit", "rate-limit", "ratelimit", "resource_exhausted", "resource exhausted",
                             "too many requests", "limit exceeded"})
    if (contains(m, w)) return true;
  return false;
}

std::string clock_text(std::int64_t unix_ms) { return llm_client::local_time_text(unix_ms, "%H:%M"); }

RateLimit fetch_key_info(const ModelClient& client) {
  auto answer = [](bool paid) { return RateLimit{20, 0, paid ? 1000u : 50u, 0}; };
  if (llm_client::hosted::plan_covers("openrouter")) return answer(true);
  std::int64_t now = llm_client::now_unix_ms();
  {
    // The shared lock ends with this block, before the network request, so a slow probe does not
    // stall other readers. Two callers that both find no fresh entry may both probe; the later
    // write stays.
    std::shared_lock lock(client.state().key_tier.mutex);
    const auto& entry = client.state().key_tier.value;
    // An entry dated after now is ignored too, otherwise setting the clock back would stretch its
    // life beyond six hours.
    if (entry && now - entry->first < kKeyInfoMaxAgeMs && now >= entry->first) return answer(entry->second);
  }
  // Stays false, meaning 50 requests a day, when there is no key, the fetch fails, or the body is
  // not the expected JSON. That result is cached like a real answer.
  bool paid = false;
  auto key = llm_client::openrouter_key(client.config().openrouter_key);
  if (key) {
    std::string url = llm_client::openrouter_chat_url();
    // 17 is the length of "/chat/completions", so only the ending changes and the base address is
    // kept.
    if (auto at = url.rfind("/chat/completions"); at != std::string::npos) url.replace(at, 17, "/key");
    net::Request req;
    req.url = url;
    req.headers.push_back({"Authorization", "Bearer " + key->first});
    net::Limits limits;
    limits.total = client.http().key_probe;
    limits.connect = std::min(limits.connect, limits.total);
    if (auto res = net::fetch(req, limits, llm_client::task_values().stop)) {
      // With exceptions turned off, bad JSON gives a discarded value that fails the is_object
      // test.
      auto value = nlohmann::json::parse(res->body, nullptr, false);
      if (value.is_object()) {
        auto data = value.find("data");
        if (data != value.end() && data->is_object()) {
          auto flag = data->find("is_free_tier");
          // Only an explicit boolean false counts as paid; a missing flag or one of another type
          // does not.
          paid = flag != data->end() && flag->is_boolean() && !flag->get<bool>();
        }
      }
    }
  }
  {
    std::unique_lock lock(client.state().key_tier.mutex);
    client.state().key_tier.value = std::make_pair(now, paid);
  }
  return answer(paid);
}

// The order is a contract with record_call_outcome, which blocks the first window for a short
// limit and the last for a daily one. With a single window both are the same bucket.
std::vector<LimitKey> free_call_windows(const ModelClient& client, const ModelConfig& config, std::string_view model) {
  auto [provider, own_id] = providers::split_free_model_id(model);
  if (provider == "openrouter") {
    RateLimit quota;
    if (auto it = config.rate_limits.find("openrouter:free"); it != config.rate_limits.end()) {
      quota = it->second;
    } else {
      quota = fetch_key_info(client);
    }
    // The quota is split because the minute limits are counted per model while the daily requests
    // are shared by all free OpenRouter models.
    return {LimitKey{"openrouter:free/" + std::string(model), RateLimit{quota.rpm, quota.tpm, 0, 0}, false},
            LimitKey{"openrouter:free", RateLimit{0, 0, quota.rpd, 0}, false}};
  }
  std::string tier;
  if (auto info = proxy::model_info(client, model)) tier = info->tier;
  LimitKey key;
  key.key = free_bucket_key(provider, own_id);
  if (auto it = config.rate_limits.find(key.key); it != config.rate_limits.end()) {
    key.limit = it->second;
  } else {
    key.limit = free_provider_limits(provider, own_id, tier);
  }
  key.pacific_day = provider == "gemini";
  return {key};
}

std::expected<std::int64_t, LlmError> rate_limit_gate(const ModelClient& client, const std::vector<LimitKey>& keys,
                                                      std::string_view model, std::string_view daily_code,
                                                      std::string_view label, std::uint64_t tokens,
                                                      std::uint64_t max_wait_secs) {
  auto& st = client.state();
  // Each pass checks afresh, since another call may have taken the free slot during the sleep.
  // max_wait_secs bounds each single wait, not their sum.
  while (true) {
    llm_client::WindowCheck check;
    std::int64_t now = 0;
    {
      // The check and the count are one step: calls that start together cannot both pass.
      std::lock_guard lock(st.limits_mutex);
      now = llm_client::now_unix_ms();
      check = llm_client::check_rate_windows(st.ledger, keys, tokens, now);
      if (check.kind == llm_client::WindowCheck::Kind::clear) {
        llm_client::count_call(st.ledger, keys, tokens, now);
        return now;
      }
    }
    // A full day is refused at once, whatever max_wait_secs allows. daily_code lets the caller
    // choose the error code.
    if (check.kind == llm_client::WindowCheck::Kind::day_full) {
      LlmError e;
      e.code = std::string(daily_code);
      std::int64_t left = check.until_ms - llm_client::now_unix_ms();
      // Rounds up, so 1500 ms left becomes 2 s, and answers at least 1 even if the day has just
      // turned.
      e.retry_after = std::max<std::uint64_t>(1, left > 0 ? static_cast<std::uint64_t>((left + 999) / 1000) : 0);
      std::string used = std::to_string(check.used), limit = std::to_string(check.limit);
      e.message = llm_client::textf(check.tokens ? "limit_day_tokens" : "limit_day",
                                    {label, used, limit, clock_text(check.until_ms)});
      return std::unexpected(e);
    }
    if (check.secs > max_wait_secs) {
      LlmError e;
      e.code = "RATE_LIMITED";
      e.retry_after = check.secs;
      e.message = llm_client::textf("limit_minute", {model, std::to_string(check.secs)});
      return std::unexpected(e);
    }
    util::logf("LIMITS", "{} – warte {} s auf das Minutenlimit ({})", model, check.secs, check.key);
    events::emit("llm-event", nlohmann::json{{"kind", "limit_wait"}, {"model", std::string(model)}, {"secs", check.secs}});
    // The lock is already released here, so calls on other buckets can pass during the sleep.
    llm_client::sleep_for(std::chrono::seconds(check.secs), llm_client::task_values().stop);
    // A stopped task leaves without having been counted, so its caller has no outcome to record.
    if (llm_client::task_values().stop.stop_requested()) {
      LlmError e;
      e.code = "RATE_LIMITED";
      e.retry_after = check.secs;
      e.message = llm_client::textf("limit_minute", {model, std::to_string(check.secs)});
      return std::unexpected(e);
    }
  }
}

void record_call_outcome(const ModelClient& client, const std::vector<LimitKey>& keys, std::int64_t counted_at_ms,
                         std::uint64_t estimate, const std::expected<llm_client::Answer, LlmError>& result) {
  auto& st = client.state();
  // The gate counted the call in memory; it reaches the file here, once a call, whatever the outcome.
  if (result) {
    // A sum of 0 means no usage was reported; the estimate then stays in the ledger as the best
    // figure.
    std::uint64_t actual = result->first.prompt_tokens + result->first.completion_tokens;
    std::lock_guard lock(st.limits_mutex);
    if (actual == 0) {
      llm_client::save_rate_usage(st.ledger);
    } else {
      llm_client::settle_tokens(st.ledger, keys, counted_at_ms, estimate, actual);
    }
    return;
  }
  const LlmError& e = result.error();
  // The test for empty keys also protects back() and front() below.
  if (!is_quota_error(e) || keys.empty()) {
    std::lock_guard lock(st.limits_mutex);
    // A failed call used none of its estimate: kept, a run of failures would fill the minute's
    // tokens and the program would refuse its own next calls.
    llm_client::give_back_tokens(st.ledger, keys, counted_at_ms, estimate);
    llm_client::save_rate_usage(st.ledger);
    return;
  }
  bool daily = e.code == "FREE_DAILY_LIMIT" || mentions_per_day(e.message);
  std::int64_t now = llm_client::now_unix_ms();
  const LimitKey& key = daily ? keys.back() : keys.front();
  std::int64_t until = 0;
  if (daily) {
    until = llm_client::next_day_start(key.pacific_day, now);
  } else if (e.retry_after) {
    // A hint of 2 s becomes 5 s and one of 7200 s becomes an hour, so a provider's odd value can
    // neither cause rapid retries nor block the bucket for long.
    until = now + static_cast<std::int64_t>(std::clamp<std::uint64_t>(*e.retry_after, 5, 3600)) * 1000;
  } else {
    until = now + 60'000;
  }
  util::logf("LIMITS", "{} vom Anbieter begrenzt ({}) bis {}", key.key, e.code, clock_text(until));
  std::lock_guard lock(st.limits_mutex);
  llm_client::give_back_tokens(st.ledger, keys, counted_at_ms, estimate);
  llm_client::block_bucket(st.ledger, key, until, daily, e.code, now);
}

}  // namespace velk::router
