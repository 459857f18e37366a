#pragma once
// The chat agent's plain-text reply format and its parser: "Thought:", "Action:", "Action Input:",
// "Final Answer:", after an error "Reflection:" and "Rule:" ("Reflexion:", "Regel:"), in
// verification cycles "Verification:". Markers count only at the start of a line; up to five
// actions per reply. Also the small reply operations the loop, verification and streaming use.
// Pure; none fails.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/i18n.hpp"

namespace velk::agent {

struct ExtraAction {
  std::string action;        // normalised tool name, one of the known tools
  std::string action_input;  // cleaned input
  bool operator==(const ExtraAction&) const = default;
};

struct ParsedReply {
  std::string thought;
  std::string action;  // empty when there is nothing to run
  std::string action_input;
  std::optional<std::string> final_answer;
  std::string reflection;
  std::string rule;
  std::string verification;  // the first line after "Verification:"
  std::vector<ExtraAction> extra_actions;  // at most 4
  bool operator==(const ParsedReply&) const = default;
};

ParsedReply parse_react_reply(std::string_view reply);

// The 60 tool names of the chat agent; only these can stand as batched extra actions.
std::span<const std::string_view> known_tool_names();
bool is_known_tool(std::string_view name);
// Tools whose result the model must read before its next action.
bool is_batch_ending_tool(std::string_view name);

// Trims, drops trailing "()", turns blanks and "-" into "_" and maps aliases ("bash" ->
// run_command, "google" -> search, ...). Does not lower-case; callers do that first.
std::string normalise_tool_name(std::string_view name);

// The prose of a reply: think blocks and action and observation lines removed, "Thought:" labels
// deleted.
std::string strip_think(std::string_view reply);
// The text without a surrounding Markdown code fence (then ending in one line feed); a text that
// does not begin with a fence comes back unchanged.
std::string strip_code_fence(std::string_view text);
// The answer without its "Verification:" lines.
std::string strip_verification_lines(std::string_view text);
// One lesson line (at most 120 characters) from a reflection or rule text.
std::string parse_reflection(std::string_view text);

enum class Verdict { passed, failed, none };
// FAIL / NICHT BESTANDEN before PASS / BESTANDEN, letter case ignored.
Verdict parse_verdict(std::string_view text);

// "x,y" as two signed 32-bit numbers, or none.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_xy(std::string_view text);

// The response-format section of the prompt and the observation sent when a reply holds neither an
// action nor an answer, in the user's language.
std::string response_format_text(i18n::Lang lang);
std::string_view format_error_observation(i18n::Lang lang);

}  // namespace velk::agent
