#pragma once
// Reading a model's answer: reasoning blocks apart from the visible text, a complete
// chat-completions body, and the token usage.
#include "llm_client/records.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::llm_client {

// (visible text, reasoning text)
std::pair<std::string, std::string> split_reasoning(std::string_view text);
// The visible text, or "Thought: <reasoning>" when there is only reasoning.
std::string strip_thought_prefix(std::string_view text);
// The white space that ended the visible text and strip_thought_prefix leaves off; empty when
// there is no visible text.
std::string reply_tail(std::string_view text);
// A complete (not streamed) chat-completions body into the reply text; `tail`, when given, gets
// the reply's reply_tail.
std::expected<std::string, LlmError> parse_answer_body(std::string_view body, std::string_view model,
                                                       std::string* tail = nullptr);

Usage parse_usage(const nlohmann::json& value);
std::uint64_t message_chars(const std::vector<ChatMessage>& messages);

// The "prompt_tokens" of a Completion from an answer's usage.
std::uint64_t completion_prompt_tokens(const Usage& usage);

// The parser's description of why a text is not JSON ("expected value at line 1 column 1");
// `fallback` when the strict reader accepts it.
std::string json_fault(std::string_view text, std::string_view fallback);

// The HTTP status an error object names: "error" -> "code" when a non-negative integer (mod 65536),
// else 502.
std::uint16_t error_status_of(const nlohmann::json& value);

}  // namespace velk::llm_client
