#pragma once
// The message list of a chat-agent run and the texts around a turn: route markers, the spoken
// part of a voice answer, user notes merged into the list, the voice mode's camera picture, the
// chat's earlier turns as messages and a summary, compression of long step histories, the
// context estimate, merging of same-role messages, shortening of old tool output, and the
// overwrite guard's targets and refusal. Sizes are estimated as characters / 3 per message.
#include "i18n/i18n.hpp"
#include "llm_client/records.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::agent {

using llm_client::ChatMessage;

// ---- route markers, spoken parts, user notes --------------------------------------------------

// Removes every "[velk:talk]", "[velk:free]" and "[velk:paid]" and trims the rest.
std::string strip_route_markers(std::string_view text);

// The text to say of one part of a spoken answer: what comes before a line beginning "DO ",
// nothing for a part that is only such an instruction, else the whole part; trimmed.
std::string split_on_do(std::string_view part);

// Appends a user message, or with `merge` adds the text (after a blank line) to a user message
// that is already last; a given image replaces that message's image.
void merge_user_turns(std::vector<ChatMessage>& messages, std::string_view text, std::optional<std::string> image,
                      bool merge);

// The camera picture the window sends for the voice conversation, kept until the voice mode takes
// it, at most once and for at most 60 seconds; more than 6 MiB is not kept.
class TalkImageSlot {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit TalkImageSlot(Clock clock = [] { return std::chrono::steady_clock::now(); });
  // A data address keeps only its part after the first ","; a blank or too large picture empties
  // the slot.
  void store(std::string_view picture);
  std::optional<std::string> take();

 private:
  Clock clock_;
  std::mutex mutex_;
  std::optional<std::string> picture_;
  std::chrono::steady_clock::time_point stored_at_{};
};

// The process-wide slot (the window command `set_talk_image` stores, the voice mode takes).
void store_talk_image(std::string_view picture);
std::optional<std::string> take_talk_image();

// ---- history window and compression ----------------------------------------------------------

struct ChatTurn {
  std::string prompt;
  std::string answer;
  bool operator==(const ChatTurn&) const = default;
};

// Estimated tokens of a text: characters / 3, rounded down.
std::uint64_t estimated_tokens(std::string_view text);

struct HistoryWindow {
  std::optional<std::string> summary;  // the older turns condensed, oldest first
  std::vector<ChatTurn> recent;        // the turns to send as messages, oldest first
};
// Which of the chat's turns (oldest first) go into a task as messages (the newest always), within
// the token budget (`history_token_budget`) and the message limit (`history_max_messages`).
HistoryWindow chat_history_window(const std::vector<ChatTurn>& turns, std::uint64_t token_budget,
                                  std::uint64_t message_limit);

// Replaces the middle of a long step history by one summary of the last 40 step-log lines once
// the estimate exceeds both the budget and the mark; keeps the first `keep_leading` and the last
// six messages and raises the mark.
void compress_steps(std::vector<ChatMessage>& messages, std::size_t keep_leading, const std::vector<std::string>& step_log,
                    std::uint64_t history_budget, std::uint64_t& mark, i18n::Lang lang);

struct ContextBreakdown {
  std::uint64_t budget = 0;
  std::uint64_t system = 0;
  std::uint64_t conversation = 0;
  std::uint64_t observations = 0;
  std::uint64_t history = 0;
  bool operator==(const ContextBreakdown&) const = default;
};
ContextBreakdown context_breakdown(const std::vector<ChatMessage>& messages, std::uint64_t budget);

// Consecutive messages of the same role (not "system", none with a cached prefix) become one.
std::vector<ChatMessage> merge_same_role_messages(const std::vector<ChatMessage>& messages);

// ---- tool output and the overwrite guard -----------------------------------------------------

// Once old replies and observations (from `first`, never the last six messages) would save at
// least 4000 characters, each one longer than 500 characters is cut to its first 240 and a note.
void shorten_tool_output(std::vector<ChatMessage>& history, std::size_t first);

// The files a step is about to write: the path of write_file, the plain ">" redirections of the
// shell tools.
std::vector<std::string> overwrite_targets(std::string_view tool, std::string_view input);

// The chat agent's sandbox path normaliser (normalize_sandbox_path with its resolver bound).
using PathNormaliser = std::function<std::expected<std::string, std::string>(std::string_view)>;

// The normalised targets that no earlier successful step of the run has named: a target counts as
// read when an earlier input, or one of its words or its write_file path, normalises to the same
// full sandbox path. Targets that do not normalise are dropped.
std::vector<std::string> unread_overwrite_targets(const std::vector<std::string>& targets,
                                                  const std::vector<std::string>& earlier_inputs,
                                                  const PathNormaliser& normalise);

// The refusal when a step would overwrite content the run has not read (English, German, Spanish).
std::string overwrite_refusal(std::string_view path, i18n::Lang lang);

}  // namespace velk::agent
