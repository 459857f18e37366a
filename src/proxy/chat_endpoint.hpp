#pragma once
// POST /v1/chat/completions of the local API: an OpenAI-style chat request goes to the automatic
// route (llm_client::complete_auto, with the router's fallbacks) and its answer comes back as an
// OpenAI-style completion - one JSON object, or, when the request asks for `stream`, server-sent
// "chat.completion.chunk" events as the official client libraries read them. Tools the request
// offers reach the model as native tools, and the model's tool calls come back as OpenAI
// `tool_calls`; an assistant turn that called tools and a tool's result (role "tool") reach a
// model offered native tools in its provider's own form (the calls' JSON arguments and ids kept),
// any other model in the agents' text format.
//
// A message's content may be a list of parts, as OpenAI clients send it: its text parts make the
// message's text, and one inline picture (an "image_url" data: address, PNG, JPEG, GIF or WebP)
// its picture; a picture on the web is refused, as nothing is fetched for a client.
//
// The request's `model` is the automatic route's wish for the free route; one that names a paid
// model is held to the paid switch and the budgets there (llm_client::complete_free).
//
// Failures: the system's own rate-limit refusals answer 429 with Retry-After, others the
// provider's status or 502. A stream's status is chosen before its first byte; once text has gone
// out, a failure ends the stream with an error event, and no other route takes over.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "llm_client/client.hpp"
#include "llm_client/records.hpp"

namespace velk::proxy {

struct LocalChatRequest {
  llm_client::ChatCompletionRequest request;
  std::vector<llm_client::ToolSpec> tools;
};

// A request the decoder refuses: status and the plain-text body.
struct Refusal {
  int status = 400;
  std::string text;
};

// "application/json" or "application/<x>+json", letter case and parameters aside.
bool is_json_content_type(std::string_view content_type);

// Content type and body into a request; 415, 400 or 422 with the fixed texts otherwise.
std::expected<LocalChatRequest, Refusal> decode_chat_request(std::string_view content_type, std::string_view body);

struct ChatOutcome {
  std::expected<llm_client::Completion, llm_client::LlmError> result;
  // The model's native tool calls and the text beside them, when it called tools.
  std::optional<std::vector<llm_client::ToolCall>> tool_calls;
  std::string content;  // the answer text without the rendered tool calls
};

// One completion on the automatic route. `on_delta` (when set) receives the answer's text as it
// streams; `stop` cancels the call's network waits; `on_model` learns the model each route asks,
// before that model's first text.
ChatOutcome run_chat(const llm_client::ModelClient& client, const LocalChatRequest& request,
                     std::function<void(const std::string&)> on_delta = {}, std::stop_token stop = {},
                     std::function<void(const std::string&)> on_model = {});

// "velk-" and 8 random lower-case hex digits.
std::string completion_id();

// The whole answer (keys in ascending order): "choices", "created", "id", "model", "object".
nlohmann::json completion_json(const ChatOutcome& outcome, const std::string& id, std::int64_t created);
// {"error": {code, message, model, retry_after (when known), status}} and its HTTP status: the
// error's own when it is an error status (400 and above), 429 for the system's own rate-limit
// refusals, 504 for a provider that did not answer in time, else 502 (never a success status).
nlohmann::json error_json(const llm_client::LlmError& error);
int error_status(const llm_client::LlmError& error);
// The Retry-After seconds of a 429 answer (the error's wait, else kDefaultRetryAfter); none otherwise.
inline constexpr std::uint64_t kDefaultRetryAfter = 60;
std::optional<std::uint64_t> retry_after_header(const llm_client::LlmError& error);

// One streamed event's payload ("chat.completion.chunk") with the given delta and finish reason.
nlohmann::json chunk_json(const std::string& id, std::int64_t created, const std::string& model,
                          nlohmann::json delta, std::optional<std::string> finish_reason);
// The OpenAI form of tool calls: [{"function": {"arguments", "name"}, "id", "type"}], with
// "index" when `indexed` (the streamed form).
nlohmann::json tool_calls_json(const std::vector<llm_client::ToolCall>& calls, bool indexed);

}  // namespace velk::proxy
