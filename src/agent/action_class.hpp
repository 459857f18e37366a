#pragma once
// What one tool step of the chat agent is: its risk level and action class, whether it needs the
// user's permission, whether it belongs to the task's kind, whether the skill in use may take it,
// whether it brings outside text in (the strict flag) and the gesture the live desktop shows.
// Pure, except that the fixed patterns are compiled once on first use.
#include "i18n/i18n.hpp"
#include "risk/risk.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::agent {

// The scope of the skill in use during a run (kept by the run state).
struct SkillScope {
  std::string skill;
  std::vector<std::string> domains;           // declared by the skill's package
  std::vector<std::string> approved_targets;  // confirmed by the user during the run
  std::uint8_t declared_classes = 0;          // class bits of the package's permissions
  std::uint8_t approved_classes = 0;          // class bits the user confirmed during the run
};

// Level and class of a tool step: clicks and key presses on submit words 2/submit; mail_send and
// share_file 2/share; installs 2/install; mcp and calendar_add 1/share; shell commands by their
// riskiest part (the whole line and each simple command); other writing tools 0/write; the rest
// 0/read.
risk::Risk action_class(std::string_view tool, std::string_view input);

// The class set of the words that name classes; other words are ignored.
std::uint8_t action_classes_of(const std::vector<std::string>& words);

// Level 2 steps at "careful" always, at "balanced" when `strict`; never at "free", never for
// mail_send and calendar_add (they ask themselves).
bool needs_permission(std::string_view freedom, std::uint8_t level, std::string_view tool, bool strict);

// A step that does not belong to the task's kind (the routing decision's task type; without one
// there is no test): installs and share_file in chat, math and research tasks, installs in
// writing, summarize and translate tasks.
bool off_task_action(std::optional<std::string_view> task_kind, std::string_view tool);

// The scope, or none when the chat is allowed everything or `autonomy` is "free".
std::optional<SkillScope> skill_scope_in_force(std::optional<SkillScope> scope, bool chat_allowed,
                                               std::string_view autonomy);

// What to ask the user about when a step leaves the skill's scope.
struct ScopeQuestion {
  risk::ActionClass cls = risk::ActionClass::read;
  std::optional<std::string> target;
  bool operator==(const ScopeQuestion&) const = default;
};
// None when the step is inside the scope.
std::optional<ScopeQuestion> skill_scope_check(const SkillScope& scope, std::string_view tool, std::string_view input);

// The host a fetch, browse, open_url or read_page step goes to (lower-cased), or none.
std::optional<std::string> web_target_host(std::string_view tool, std::string_view input);

// Case-insensitive domain match: an entry "*.example.org" matches example.org and its
// sub-domains; any other entry only the equal host; trailing dots of the host are ignored.
bool host_in_list(const std::vector<std::string>& domains, std::string_view host);

// The target when there is one, else the class word.
std::string default_label(std::optional<std::string_view> target, risk::ActionClass cls);

// A key or click step on a payment word.
bool is_payment_action(std::string_view tool, std::string_view input);

// The questions the dispatcher asks for steps outside the skill's scope and outside the task's kind.
std::string skill_scope_question(std::string_view skill, std::string_view label, std::string_view tool,
                                 std::string_view input, i18n::Lang lang);
std::string off_task_question(std::string_view tool, std::string_view input, i18n::Lang lang);

// A step that fetches outside content: the web, mail, calendar, MCP, or a network command in the
// shell.
bool reads_outside_content(std::string_view tool, std::string_view input);

// The run's strict flag is set once a step brought outside text in: the steps above, the
// parameter lists of MCP tools, and web pages opened as files. Only ever set.
bool marks_outside_text(std::string_view tool, std::string_view input);
// The flag for `needs_permission`: a mesh model, or outside text read earlier in the run.
bool strict_flag(std::string_view model, bool outside_text_seen);

// The gesture word the live desktop viewer shows while a tool runs: read, look, browse, save,
// memory, terminal or launch; none for other tools.
std::optional<std::string_view> gesture_for_tool(std::string_view tool, std::string_view input);

}  // namespace velk::agent
