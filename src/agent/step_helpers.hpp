#pragma once
// The small text functions one step of the chat agent rests on: markers at the start of a line,
// the final answer of a reply, cleaning the text after "Action Input:", look-only steps and
// repeated actions. Pure; none fails.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::agent {

// The first occurrence of `marker` that starts a line: at position 0, after nothing but blanks and
// tabs on its line, or after nothing but white space in the whole text.
std::optional<std::size_t> find_line_marker(std::string_view text, std::string_view marker);

// The text after "Final Answer:" ("**Final Answer:**", "Final answer:"), leading white space
// removed; none without such a marker, when an "Action:" line comes first, or when it is empty.
std::optional<std::string> find_final_answer(std::string_view reply);

// Removes closing tags of native tool-call formats, a leading "<arg_value>", a surrounding code
// fence (not around a file write with ":::") and surrounding backticks.
std::string clean_action_input(std::string_view raw);

// The input in the form the tool dispatcher expects: a JSON object reduced to the value the tool
// needs, a write_file input as "<path> ::: <content>", a leading label such as "command:" dropped.
std::string normalise_action_input(std::string_view tool, std::string_view input);

// True for steps that only look around (searches, reads, listings and read-only shell commands).
bool is_look_only_step(std::string_view tool, std::string_view input);

// True when two action texts reduce (letters and digits, lower-cased) to the same text or one
// contains the other.
bool same_action(std::string_view a, std::string_view b);

}  // namespace velk::agent
