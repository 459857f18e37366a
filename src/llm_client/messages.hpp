#pragma once
// Message constructors, text shortening, and the provider forms of a conversation
// (chat-completions and messages-API) with their prompt-cache marks.
#include "llm_client/records.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::llm_client {

ChatMessage message_new(std::string role, std::string content);
// A system message whose first `stable_length` bytes may be cached by providers.
ChatMessage system_message(std::string content, std::size_t stable_length);
std::optional<ChatMessage> is_user_message(const std::optional<ChatMessage>& message);

// Characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view text);
// At most `max_chars` characters; a cut text gets "…" appended (so it has max_chars + 1).
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept).
std::string lower_unicode(std::string_view text);

// The media type of a picture given as base64 of its bytes: "image/jpeg" for a JPEG file, else
// "image/png" (the only other kind a message keeps).
std::string_view picture_media_type(std::string_view base64);

bool supports_prompt_cache(std::string_view model);
std::vector<ChatMessage> split_system_context(const std::vector<ChatMessage>& messages);
nlohmann::json cached_text_part(std::string_view text);
std::vector<nlohmann::json> text_parts(const ChatMessage& message);
// ---- native tool conversations ----
// The agents' text form of a native tool conversation, for a route that is offered no native
// tools: an assistant turn's calls become its "Action:" lines, a tool's result an "Observation:"
// of the user side. A conversation without tool turns comes back as it is.
std::vector<ChatMessage> flatten_tool_turns(const std::vector<ChatMessage>& messages);
// A call's arguments as the JSON object providers take (text that is none: {"input": text}).
nlohmann::json call_arguments_object(const CallRecord& call);

// The chat-completions "messages" array. With `native_tools` (the request offers tools) a tool
// conversation keeps its own form: "tool_calls" with their ids and JSON arguments, "tool"
// messages with their "tool_call_id"; without, it is flattened.
nlohmann::json to_provider_messages(std::string_view model, const std::vector<ChatMessage>& messages,
                                    bool native_tools = false);

// Messages-API form.
nlohmann::json anthropic_system_blocks(const std::vector<ChatMessage>& messages);
std::vector<nlohmann::json> text_content_part(std::size_t last_index, std::size_t index, const ChatMessage& message);
nlohmann::json anthropic_message(std::size_t last_index, std::size_t index, const ChatMessage& message);
// The request's "messages" array: the conversation after split_system_context(), system messages
// left out (they still count for the index), only the last message eligible for cached blocks.
// With `native_tools` an assistant's calls become "tool_use" blocks (id, name, input object) and a
// tool's result a "tool_result" block of the user side; without, the conversation is flattened.
nlohmann::json anthropic_messages(const std::vector<ChatMessage>& messages, bool native_tools = false);

}  // namespace velk::llm_client
