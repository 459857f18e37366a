/*
 * Turns parsed JSON into chat messages and completion requests, and writes floats back as short
 * JSON numbers. request_from_json passes each entry of `messages` to chat_message_from_json and
 * stops at the first failure, so a caller gets a complete request or none. Failures are reported
 * as an empty optional, with a text in `error` when the caller gave one.
 */
#include "llm_client/records.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace velk::llm_client {

// Any string passes as a role, and keys other than the two read here are ignored without an error.
std::optional<ChatMessage> chat_message_from_json(const nlohmann::json& value, std::string* error) {
  auto fail = [&](std::string text) -> std::optional<ChatMessage> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  if (!value.is_object()) return fail("invalid type: expected struct ChatMessage");
  auto role = value.find("role");
  if (role == value.end()) return fail("missing field `role`");
  if (!role->is_string()) return fail("invalid type: expected a string for `role`");
  auto content = value.find("content");
  if (content == value.end()) return fail("missing field `content`");
  if (!content->is_string()) return fail("invalid type: expected a string for `content`");
  ChatMessage m;
  m.role = role->get<std::string>();
  m.content = content->get<std::string>();
  return m;
}

// Optional fields may be missing or null, with the same effect: they stay unset. `messages` must
// be there, but may be an empty array.
std::optional<ChatCompletionRequest> request_from_json(const nlohmann::json& value, std::string* error) {
  auto fail = [&](std::string text) -> std::optional<ChatCompletionRequest> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  if (!value.is_object()) return fail("invalid type: expected struct ChatCompletionRequest");
  ChatCompletionRequest r;
  if (auto it = value.find("model"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid type: expected a string for `model`");
    r.model = it->get<std::string>();
  }
  auto messages = value.find("messages");
  if (messages == value.end()) return fail("missing field `messages`");
  if (!messages->is_array()) return fail("invalid type: expected a sequence for `messages`");
  for (const auto& m : *messages) {
    auto msg = chat_message_from_json(m, error);
    // The inner call has already written its text to `error`, so it is not overwritten here.
    if (!msg) return std::nullopt;
    r.messages.push_back(std::move(*msg));
  }
  if (auto it = value.find("temperature"); it != value.end() && !it->is_null()) {
    if (!it->is_number()) return fail("invalid type: expected f32 for `temperature`");
    r.temperature = it->get<float>();
  }
  if (auto it = value.find("max_tokens"); it != value.end() && !it->is_null()) {
    // Compared in 64 bits before narrowing: 4294967295 passes, 4294967296 does not. The parser
    // holds whole numbers from 0 up as unsigned, so -1 and 1.5 fail the first test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return fail("invalid value: expected u32 for `max_tokens`");
    r.max_tokens = it->get<std::uint32_t>();
  }
  if (auto it = value.find("stream"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail("invalid type: expected a boolean for `stream`");
    r.stream = it->get<bool>();
  }
  return r;
}

// Goes through the float's shortest text: 0.3f cast to double would print as 0.30000001192092896,
// while its text "0.3" read back gives the double 0.3.
nlohmann::json float_json(float value) {
  // JSON has no form for NaN or infinity, so they become null.
  if (!std::isfinite(value)) return nullptr;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return static_cast<double>(value);
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

}  // namespace velk::llm_client
