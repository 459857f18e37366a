#pragma once
// The text form of native tool calls, for models that cannot take them natively: a call is a tag
// named after the tool, small arguments become attributes, the main argument becomes the body.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace velk::native_tools {

struct ToolCall {
  std::string name;
  nlohmann::json arguments;  // objects keep their keys in byte order
};

// One call as a tag.
std::string call_as_text(const ToolCall& call);

// A whole assistant message: the trimmed text, then each call after two line feeds.
std::string calls_as_text(const std::vector<ToolCall>& calls, std::string_view message_text);

}  // namespace velk::native_tools
