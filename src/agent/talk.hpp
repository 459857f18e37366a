#pragma once
// The text side of the voice conversation: the request handed to it (context and the user's
// words), the chat's earlier turns as a summary and recent turns, and the reading of a spoken
// reply: the final answer, the text to say, a task to start ("START:") and the one desktop tool it
// may run ("DO <tool>: <input>"). Pure; none fails.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/turn_messages.hpp"

namespace velk::agent {

// The line between two spoken parts: line break, U+2063, line break.
inline constexpr std::string_view kSpokenPartSeparator = "\n\u2063\n";

struct TalkRequest {
  std::string context;
  std::string message;
  bool operator==(const TalkRequest&) const = default;
};
// The prompt without route markers, split into its context and the user's words after the marker.
TalkRequest strip_markers_suffix(std::string_view prompt);

struct TalkHistory {
  std::optional<std::string> summary;
  std::vector<ChatTurn> recent;
};
// From 12 turns on, the older ones (a multiple of 8) are summarised and 4 to 11 stay recent.
TalkHistory talk_history(const std::vector<ChatTurn>& turns);

// The final answer to speak; none when the reply names an action or is only a thought.
std::optional<std::string> reply_thought_text(std::string_view reply);
// The spoken parts without their "DO" lines, joined by blanks.
std::string split_answer_parts(std::string_view answer);
// (the spoken part before a "START:" line, the task after it or none).
std::pair<std::string, std::optional<std::string>> text_after_start_marker(std::string_view answer);

struct TalkTool {
  std::string tool;
  std::string input;
  bool operator==(const TalkTool&) const = default;
};
// The reply's "DO <tool>: <input>" when the tool is one the voice mode may run.
std::optional<TalkTool> talk_tool_filter(std::string_view answer);

}  // namespace velk::agent
