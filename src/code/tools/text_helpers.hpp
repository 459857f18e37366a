#pragma once
// Small text functions of the code agent's turn loop, tools and operations: shortening outputs,
// removing terminal escapes, session titles, narration replies, built-in commands, the Markdown
// export, keeping the conversation small, model choices, MCP targets and search-output paths.
#include "code/tools/msg_view.hpp"
#include "code/tools/tool_call.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velk::code::tools {

// The text shortened in the middle when it has more than `limit` bytes (never inside a
// character): head + "\n\n[… N characters cut …]\n\n" + tail.
std::string cut_middle(std::string_view text, std::size_t limit);

// Without terminal control sequences (ESC "[" …, ESC "]" … BEL) and carriage returns.
std::string strip_ansi(std::string_view text);

// The first line of the first message without leading "/", at most 60 characters; the localized
// "New session" when that is empty. `language` is the interface language code.
std::string new_session_title(std::string_view first_message, std::string_view language);

// True when a reply without tool calls only announces work ("Let me check…", "…:").
bool is_narration(std::string_view reply);

// The no-reply address in the commit co-author line.
inline constexpr std::string_view kCoAuthorLine = "Co-Authored-By: VELK <noreply@velk.app>";

// The prompt of a built-in slash command (name without "/"), or none for an unknown name.
std::optional<std::string> builtin_command_prompt(std::string_view name, std::string_view argument, bool co_author);

// The Markdown export of a session.
std::string session_markdown(std::string_view title, std::string_view folder, std::optional<std::int64_t> created_ms,
                             std::span<const MsgView> messages);

// An old message's content longer than 2500 bytes: its first 2000 characters and a note.
void shorten_old_output(std::string& content);
// Shortens the first `count` messages of a history whose elements have a `content` text.
template <class History>
void trim_old_outputs(History& history, std::size_t count) {
  std::size_t i = 0;
  for (auto& message : history) {
    if (i++ >= count) break;
    shorten_old_output(message.content);
  }
}

// One assistant message's <write> blocks for paths that a newer message writes again, when
// longer than 200 bytes, become an out-of-date note; then its written paths join `later_paths`.
void prune_writes_in(std::string& content, std::set<std::string>& later_paths);
// Over a history (oldest first) whose elements have `role` and `content` texts.
template <class History>
void prune_superseded_writes(History& history) {
  std::set<std::string> later_paths;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role != "assistant" || it->content.find("<write") == std::string::npos) continue;
    prune_writes_in(it->content, later_paths);
  }
}

// The project part of a session's prompt, kept byte-identical while its stamp stays the same.
std::string stable_prompt_section(std::string_view session_id, std::string_view stamp, std::string section);

// A model choice "tier:model".
struct ModelChoice {
  std::uint8_t tier = 0;
  std::string model;
  bool operator==(const ModelChoice&) const = default;
};
// Whether the hosted plan serves a model (model id, plan-list flag).
using PlanHasModel = std::function<bool(std::string_view model, bool plan_list)>;
std::optional<ModelChoice> parse_model_choice(std::string_view text, bool plan_list, const PlanHasModel& plan_has_model);

// The running MCP server an mcp call names (index into `server_names`) and the tool name.
struct McpTarget {
  std::size_t server = 0;
  std::string tool;
};
std::optional<McpTarget> find_mcp_server(std::span<const std::string> server_names, const ToolCall& call);

// The file path one line of search output names ("path:line:text", "path:count", "path").
std::optional<std::string> grep_line_path(std::string_view line);

}  // namespace velk::code::tools
