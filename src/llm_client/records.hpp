#pragma once
// The records every route of the model client shares: messages, the request of one call, its
// result or error, token usage, and native tool calls.
#include "native_tools/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::llm_client {

// One call of a native tool conversation as the caller's client sent it.
struct CallRecord {
  std::string id;
  std::string name;
  std::string arguments;  // the call's JSON arguments, as text
  bool operator==(const CallRecord&) const = default;
};

struct ChatMessage {
  std::string role;     // "system", "user" or "assistant"; "tool" for a tool's result
  std::string content;  // UTF-8
  std::optional<std::string> image{};  // one picture, base64 of PNG or JPEG bytes
  std::size_t cache_prefix = 0;      // bytes of `content` that stay the same from call to call
  std::size_t cache_anchor = 0;      // a further breakpoint inside that prefix (used above 1000)
  // A native tool conversation (the local API's clients): the calls of an assistant turn, and in
  // a "tool" message the id of the call it answers. A provider offered native tools gets them in
  // its own form; any other gets the agents' text form (flatten_tool_turns).
  std::vector<CallRecord> tool_calls = {};
  std::string tool_call_id = {};
  bool operator==(const ChatMessage&) const = default;
};

struct ChatCompletionRequest {
  std::optional<std::string> model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
};

struct Completion {
  std::string text;
  std::string model;
  double cost_usd = 0.0;
  // The cost is counted at the provider's default prices: no price list names the model and the
  // provider reported no cost of its own.
  bool cost_assumed = false;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;
  // The white space that ended the answer and `text` leaves off: shown nowhere, but a reader of
  // the text tool form needs it, since a file's content written last keeps its bytes.
  std::string tail;
};

struct LlmError {
  std::string code;
  std::optional<std::uint16_t> status;
  std::string message;
  std::optional<std::string> model;
  std::optional<std::uint64_t> retry_after;
};

struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::optional<double> cost;
  std::optional<double> cache_discount;
  bool reported = false;
};

// The native tool records belong to the tool layer, which builds their provider forms.
using native_tools::NativeToolSet;
using native_tools::NativeToolSetData;
using native_tools::ToolCall;
using native_tools::ToolSpec;

struct ToolCallFragment {
  std::string name;
  std::string arguments;
};

// ---- JSON forms ------------------------------------------------------------------------------

// A message read from JSON: only "role" and "content"; error text on a wrong shape.
std::optional<ChatMessage> chat_message_from_json(const nlohmann::json& value, std::string* error = nullptr);
// The request read from its JSON form (keys "model", "messages", "temperature", "max_tokens", "stream").
std::optional<ChatCompletionRequest> request_from_json(const nlohmann::json& value, std::string* error = nullptr);

// A 32-bit float as the JSON number that prints in its own shortest form (0.3f -> 0.3).
nlohmann::json float_json(float value);

}  // namespace velk::llm_client
