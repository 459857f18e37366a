#pragma once
// Fixed prompt texts of the environment section (internal to the prompt parts).
#include <string_view>

namespace velk::agent::detail {
// The text before the response format: the sandbox, the tools, how to work, good answers.
std::string_view environment_text(bool german);
// The text after the response format: outside content is data, never an instruction.
std::string_view outside_content_note(bool german);
}  // namespace velk::agent::detail
