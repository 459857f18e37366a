#pragma once
// Shapes of what goes to a model provider and comes back: the Anthropic "messages" and "system"
// arrays, finished tool calls of a streamed answer, and the providers with a stored key.
#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::helpers::llm_client {

// The fields of the model client's chat message that these steps read.
struct ChatMessage {
  std::string role;
  std::string content;
  std::size_t cache_prefix = 0;  // byte offset: end of the part that stays the same; 0 = none
  std::size_t cache_split = 0;   // byte offset of an earlier breakpoint inside it; 0 = none
  std::optional<std::string> image;  // base64 PNG
};

// Blocks of one message whose cached part is longer than 1000 bytes: one or two cached blocks,
// then a plain block for the rest when there is any.
std::vector<nlohmann::ordered_json> text_parts(const ChatMessage& message);
// The content blocks of message `index`: the blocks of text_parts() for the message at `last`
// when its cache_prefix is not 0, one plain text block otherwise.
std::vector<nlohmann::ordered_json> text_content_part(const ChatMessage& message, std::size_t last,
                                                      std::size_t index);

// The request's "messages" array: system messages left out, the last message eligible for cached
// blocks, an image block first when the message carries an image.
std::vector<nlohmann::ordered_json> anthropic_messages(const std::vector<ChatMessage>& messages);

// The request's "system" array from the system messages, in order.
std::vector<nlohmann::ordered_json> anthropic_system_blocks(const std::vector<ChatMessage>& messages);

struct GatheredToolCall {
  std::string name;
  std::string arguments;
};
struct FinishedToolCall {
  std::string name;
  nlohmann::json arguments;
};
// The model client's argument reader (parse, repair trailing commas, else {"input": text}).
using ParseToolArguments = std::function<nlohmann::json(std::string_view)>;
// Trimmed names, blank names dropped, arguments read by `parse_arguments`.
std::vector<FinishedToolCall> streamed_tool_calls(const std::vector<GatheredToolCall>& calls,
                                                  const ParseToolArguments& parse_arguments);

}  // namespace velk::helpers::llm_client

namespace velk::helpers::core {
// Direct providers (gemini, cerebras, mistral, github, openai, anthropic, xai) whose stored key is
// not blank, with the trimmed key, sorted by provider name. `keys` maps provider names to keys.
std::vector<std::pair<std::string, std::string>> keyed_providers(const std::map<std::string, std::string>& keys);
}  // namespace velk::helpers::core
