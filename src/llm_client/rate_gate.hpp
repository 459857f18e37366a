#pragma once
// Rate limits around every free and paid call: the built-in quotas, the bucket keys, a call's
// limit windows, OpenRouter's free-tier probe, the gate that waits, refuses or counts a call and
// the record of its outcome. The counters themselves are in rate_ledger.hpp.
#include "llm_client/client.hpp"
#include "llm_client/rate_ledger.hpp"
#include "llm_client/stream_reader.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velk::llm_client {

// Tokens a call may use: 1100 per picture, the characters of all messages / 3 (rounded up) and
// the answer allowance (max_tokens up to 2000, else 2000).
std::uint64_t call_token_estimate(const ChatCompletionRequest& request);

// The one window of a paid call: the paid provider's bucket of the model.
LimitKey paid_model_window(const ModelConfig& config, std::string_view model);

}  // namespace velk::llm_client

namespace velk::router {

using llm_client::LimitKey;
using llm_client::LlmError;
using llm_client::ModelClient;
using llm_client::ModelConfig;
using llm_client::RateLimit;

RateLimit free_provider_limits(std::string_view provider, std::string_view model, std::string_view rate_tier);
RateLimit provider_model_limits(std::string_view provider, std::string_view model);
std::string free_bucket_key(std::string_view provider, std::string_view model);
std::string model_bucket_key(std::string_view provider, std::string_view model);

bool mentions_per_day(std::string_view text);
// A usage limit, quota or budget stopped the call.
bool is_quota_error(const LlmError& error);
// "%H:%M" in local time; empty outside the calendar's range.
std::string clock_text(std::int64_t unix_ms);

// OpenRouter's free-model quota for the user's key (asks OpenRouter at most every 6 hours).
RateLimit fetch_key_info(const ModelClient& client);
// The windows of a call to a free-route model id, in order (per-minute first, per-day last).
std::vector<LimitKey> free_call_windows(const ModelClient& client, const ModelConfig& config, std::string_view model);

// Checks the windows and counts the call in one step under the counters lock; waits while a
// minute window is full and the wait fits in `max_wait_secs`. Answers the counting time.
std::expected<std::int64_t, LlmError> rate_limit_gate(const ModelClient& client, const std::vector<LimitKey>& keys,
                                                      std::string_view model, std::string_view daily_code,
                                                      std::string_view label, std::uint64_t tokens,
                                                      std::uint64_t max_wait_secs);
// After the call: the real tokens replace the estimate, a limit error blocks a bucket; the ledger
// is saved once, with the gate's count.
void record_call_outcome(const ModelClient& client, const std::vector<LimitKey>& keys, std::int64_t counted_at_ms,
                         std::uint64_t estimate, const std::expected<llm_client::Answer, LlmError>& result);

}  // namespace velk::router
