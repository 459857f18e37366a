#pragma once
// The text form of native tool calls, the form in which the code agent reads every call a model
// makes: a call is a tag named after the tool, small arguments become attributes, the main
// argument becomes the body.
#include "native_tools/records.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velk::native_tools {

// One call as a tag.
std::string call_as_text(const ToolCall& call);

// A whole assistant message: the trimmed text, then each call after two line feeds.
std::string calls_as_text(const std::vector<ToolCall>& calls, std::string_view message_text);

}  // namespace velk::native_tools
