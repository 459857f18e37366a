#pragma once
// Line and word steps of the chat agent's reply reading.
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::agent {

// The lines of a reply that belong to the answer: lines whose view (leading white space and the
// "*" after it skipped) begins with "Action:", "Action Input:" or "Observation:" are dropped;
// "**Thought:**" and then "Thought:" are removed from the kept lines.
std::vector<std::string> answer_lines(std::string_view reply);

// Maximal runs of letters, digits (any script) and the apostrophe '.
std::vector<std::string_view> reply_words(std::string_view text);
// Lines with white-space runs collapsed to one blank and both ends trimmed; empty lines dropped.
std::vector<std::string> normalized_lines(std::string_view text);

}  // namespace velk::agent
