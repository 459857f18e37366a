#pragma once
// Chat-completions requests: the OpenAI-compatible one (OpenAI, Gemini, xAI, Cerebras, Mistral,
// GitHub Models, the hosted plan) and OpenRouter's. Both report "call"/"called" to the window,
// read the answer (streamed when the task has a delta callback), and retry once without native
// tools when the provider refuses them.
#include "llm_client/client.hpp"
#include "llm_client/records.hpp"
#include "llm_client/stream_reader.hpp"
#include "net/http_client.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velk::llm_client {

// (Usage, reply text) or the model-call error.
std::expected<Answer, LlmError> chat_completions_request(const std::optional<std::string>& key,
                                                         const std::string& address, const std::string& model,
                                                         const ModelClient& client,
                                                         const ChatCompletionRequest& options);

std::expected<Answer, LlmError> openrouter_request(const std::string& key, const std::string& model,
                                                   const ModelClient& client, const ChatCompletionRequest& options);

bool is_openai_reasoning_model(std::string_view model);
bool is_thinking_model(std::string_view model);
// Seconds to wait from "retry-after" or "x-ratelimit-reset"; `now` is Unix time in milliseconds.
std::optional<std::uint64_t> retry_after_secs(const net::Headers& headers, std::int64_t now_unix_ms);
std::optional<std::uint64_t> retry_after_secs(const net::Headers& headers);
bool is_tool_rejection(std::uint16_t status, std::string_view body);
void log_cache_use(std::string_view model, std::uint64_t prompt_tokens, const Usage& usage);

// Seconds the send waits for the response head.
std::uint64_t head_limit_secs(const std::vector<ChatMessage>& messages, std::optional<std::uint32_t> max_tokens,
                              std::string_view model, bool streamed);

// The "max_tokens" value of a request body.
std::uint32_t body_max_tokens(std::optional<std::uint32_t> max_tokens);

// The address OpenRouter's requests name themselves with.
inline constexpr const char* kAppReferer = "https://velk.app";

}  // namespace velk::llm_client
