#pragma once
// The section of the code agent's system prompt that teaches the tool-call format: a full text
// and a compact one for models on the local model server.
#include <string>
#include <string_view>

namespace velk::code::tools {

std::string_view tools_prompt_full();     // 3657 bytes
std::string_view tools_prompt_compact();  // 864 bytes

// Added in plan mode: straight after the compact text, or with one more "\n" in front after the
// sections that follow the full text (the prompt builder places it there).
inline constexpr std::string_view kPlanModeLine = "\n<plan>…</plan> — present your plan for approval (plan mode).";

}  // namespace velk::code::tools
