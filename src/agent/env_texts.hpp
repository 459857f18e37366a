#pragma once
// Fixed prompt texts of the environment section (internal to the prompt parts).
#include <string_view>

#include "i18n/i18n.hpp"

namespace velk::agent::detail {
// The text before the response format: the sandbox, the tools, how to work, good answers.
std::string_view environment_text(i18n::Lang lang);
// The text after the response format: outside content is data, never an instruction.
std::string_view outside_content_note(i18n::Lang lang);
}  // namespace velk::agent::detail
