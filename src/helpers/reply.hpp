#pragma once
// Line steps that clean a model's reply or present tool output.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velk::helpers::agent {
// The lines of a reply that belong to the answer: lines whose view (leading white space and the
// "*" after it skipped) begins with "Action:", "Action Input:" or "Observation:" are dropped;
// "**Thought:**" and then "Thought:" are removed from the kept lines.
std::vector<std::string> answer_lines(std::string_view reply);
}  // namespace velk::helpers::agent

namespace velk::helpers::code::tools {
// A line of a path listing: a leading "./" removed; more than 400 characters cut to 400 plus "…".
std::string listing_line(std::string_view line);
// `line` with its leading `own_indent` replaced by `target_indent`; other lines unchanged.
std::string reindent_line(std::string_view line, std::string_view own_indent, std::string_view target_indent);
// Text of one notebook cell output: "text", else data["text/plain"], else "[<type> output]".
std::string notebook_output_text(const nlohmann::json& output);
}  // namespace velk::helpers::code::tools

namespace velk::helpers::code {
// "- <status> `<path>` (+<add> −<del>)" for a change entry.
std::string change_line(const nlohmann::json& change);
}  // namespace velk::helpers::code
