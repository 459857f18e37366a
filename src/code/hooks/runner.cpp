// The hook runner: matcher selection, the script of one command, parallel runs and the answers.
#include <thread>

#include "code/hooks/hooks.hpp"
#include "code/mod/sandbox.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/regex.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "memory/note.hpp"
#include "util/tasks.hpp"

namespace velk::code::hooks {
namespace {

using helpers::shell_quote;

// The newline goes in only between texts, so "a" then "b" gives "a\nb" with no leading or trailing
// break.
void append_line(std::string& to, std::string_view text) {
  if (!to.empty()) to += '\n';
  to += text;
}

bool blank(std::string_view text) { return helpers::trim(text).empty(); }

// The pointer refers into the object and is valid only while that object lives unchanged. A value
// that is no object gives null.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A decision only moves upwards, from none to allow to ask to block. The first reason at the
// winning level stays, an allow's reason is dropped, and an unknown word changes nothing.
void decide(HookOutcome& o, std::string_view word, std::string_view reason) {
  if (word == "allow" || word == "approve") {
    if (o.decision == Decision::none) o.decision = Decision::allow;
  } else if (word == "ask") {
    if (o.decision == Decision::none || o.decision == Decision::allow) {
      o.decision = Decision::ask;
      o.reason = std::string(reason);
    }
  } else if (word == "deny" || word == "block") {
    if (o.decision != Decision::block) {
      o.decision = Decision::block;
      o.reason = reason.empty() ? std::string("Blocked by a hook.") : std::string(reason);
    }
  }
}

}  // namespace

bool matcher_applies(std::string_view pattern, std::string_view target) {
  std::string_view p = helpers::trim(pattern);
  if (p.empty() || p == "*") return true;
  // The group makes both anchors cover the whole alternation. Without it, "Edit|Write" would
  // become "^Edit|Write$" and accept "MultiWrite".
  auto re = helpers::Regex::compile("^(?:" + std::string(p) + ")$");
  // A pattern that is no valid regex is compared literally, so "[" matches just "[".
  if (!re) return p == target;
  return re->search(target);
}

std::uint32_t hook_timeout(const HookCmd& command) {
  if (!command.timeout) return 60;
  // Clamping happens in 64 bits before the narrowing cast, so a huge value becomes 600 instead of
  // wrapping; 0 becomes 1.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*command.timeout, 1, 600));
}

std::string hook_script(std::string_view command, std::string_view project, std::string_view payload_json) {
  // The desktop's environment comes with the sandbox's command road, which every script takes.
  std::string dir = shell_quote(project);
  std::string script = "export CLAUDE_PROJECT_DIR=" + dir + " VELK_PROJECT_DIR=" + dir + "\n";
  script += "cd " + dir + " 2>/dev/null || cd ~\n";
  // The braces give the payload as standard input to the whole command text, not just to its last
  // command.
  script += "{\n";
  script += command;
  // The newline ends the command text even if it closes with a shell comment. The quoted delimiter
  // stops the shell from expanding $ or backticks in the payload.
  script += "\n} <<'VELK_HOOK_JSON'\n";
  script += payload_json;
  script += "\nVELK_HOOK_JSON\n";
  return script;
}

HookResult run_hook_command(Sandbox& sandbox, std::string_view command, std::string_view project,
                            std::string_view payload_json, std::uint32_t timeout_secs) {
  ShellOutput out = sandbox.run(hook_script(command, project, payload_json), timeout_secs);
  return HookResult{std::string(helpers::trim(tools::strip_ansi(out.out))),
                    std::string(helpers::trim(tools::strip_ansi(out.err))), out.code};
}

// Folds one result into an outcome shared by the whole run, so the order of calls matters. Exit
// code 2 blocks, other non-zero codes leave only a message, and 0 has its output read as JSON or
// plain text.
void parse_hook_answer(std::string_view event, const HookResult& result, HookOutcome& o) {
  if (result.code == 2) {
    std::string reason = !result.err.empty() ? result.err : !result.out.empty() ? result.out : "Blocked by a hook.";
    if (o.decision != Decision::block) {
      o.decision = Decision::block;
      o.reason = std::move(reason);
    }
    return;
  }
  if (result.code != 0) {
    std::string_view text = !result.err.empty() ? result.err : result.out;
    std::string note = "hook failed (exit code " + std::to_string(result.code) + "): " + memory::shorten(text, 400);
    if (!blank(note)) append_line(o.messages, note);
    return;
  }
  auto parsed = json::parse(result.out);
  // Output that is not JSON becomes context for the two events named here and a message for the
  // others.
  if (!parsed) {
    if (!blank(result.out)) append_line(event == "SessionStart" || event == "UserPromptSubmit" ? o.context : o.messages,
                                        result.out);
    return;
  }
  const Json& answer = *parsed;
  // Valid JSON that is no object, such as 42, is dropped without a message.
  if (!answer.is_object()) return;
  const Json* specific = member(answer, "hookSpecificOutput");
  // A null value replaces a missing hookSpecificOutput, so the lookups below find nothing and need
  // no extra check.
  static const Json kNone;
  const Json& inner = specific && specific->is_object() ? *specific : kNone;

  // Reason and word fall back to the top level independently, so a specific word can be paired
  // with a top-level reason. When both levels carry a word, the specific one counts.
  const std::string* reason = text_member(inner, "permissionDecisionReason");
  if (!reason) reason = text_member(answer, "reason");
  const std::string* word = text_member(inner, "permissionDecision");
  if (!word) word = text_member(answer, "decision");
  if (word) decide(o, *word, reason ? std::string_view(*reason) : std::string_view());

  const Json* cont = member(answer, "continue");
  if (cont && cont->is_boolean() && !cont->get<bool>()) {
    const std::string* stop_reason = text_member(answer, "stopReason");
    // A later hook overwrites the stop text, unlike a block's reason, where the first one stays.
    o.stop = stop_reason ? *stop_reason : std::string("A hook ended the turn.");
  }
  if (const std::string* extra = text_member(inner, "additionalContext")) {
    std::string_view t = helpers::trim(*extra);
    if (!t.empty()) append_line(o.context, t);
  }
  const Json* updated = member(inner, "updatedInput");
  // The first rewrite wins; later hooks cannot replace it.
  if (updated && updated->is_object() && !o.updated_input) o.updated_input = *updated;
  const Json* suppress = member(answer, "suppressOutput");
  // Suppression hides only systemMessage; context, decision and rewrite still count.
  bool suppressed = suppress && suppress->is_boolean() && suppress->get<bool>();
  if (const std::string* message = text_member(answer, "systemMessage")) {
    std::string_view t = helpers::trim(*message);
    if (!t.empty() && !suppressed) append_line(o.messages, t);
  }
}

// Collects the commands whose matcher fits the target, runs them in parallel with the same
// payload, then folds their answers into one outcome.
HookOutcome run_hooks(Sandbox& sandbox, const Json& payload, const std::vector<Matcher>& matchers,
                      std::string_view target, std::string_view project) {
  struct Command {
    std::string text;
    std::uint32_t timeout;
  };
  std::vector<Command> commands;
  for (const Matcher& m : matchers) {
    if (!matcher_applies(m.matcher, target)) continue;
    for (const HookCmd& h : m.hooks) {
      if (blank(h.command)) continue;
      // Commands are compared by exact text and the first timeout stays: "a" without a limit
      // followed by "a" with 5 runs once, with 60.
      bool seen = std::any_of(commands.begin(), commands.end(), [&](const Command& c) { return c.text == h.command; });
      if (!seen) commands.push_back({h.command, hook_timeout(h)});
    }
  }
  if (commands.empty()) return {};
  const std::string* name = text_member(payload, "hook_event_name");
  std::string event = name ? *name : std::string();
  std::string payload_text = json::dump(payload);
  // Sized before the threads start, so each thread writes its own element without a lock or a
  // reallocation.
  std::vector<HookResult> results(commands.size());
  {
    // The jthreads join when this scope closes, so the results are complete before they are read
    // below.
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      runs.push_back(util::start_thread("hook", [&, i] {
        results[i] = run_hook_command(sandbox, commands[i].text, project, payload_text, commands[i].timeout);
      }));
    }
  }
  HookOutcome outcome;
  // Folding follows configuration order, not finishing order, so which reason or rewrite wins does
  // not depend on timing.
  for (const HookResult& r : results) parse_hook_answer(event, r, outcome);
  return outcome;
}

std::expected<Hooks, std::string> deserialize_hooks(std::string_view text) {
  // The array form fills fields by position: ["fmt $FILE","notify"] sets after_edit and
  // after_turn.
  return json::read_record<Hooks>(text, json::ArrayForm::allowed);
}

std::expected<Permissions, std::string> deserialize_permissions(std::string_view text) {
  return json::read_record<Permissions>(text, json::ArrayForm::allowed);
}

bool holds_hooks(const Hooks& h) {
  // Whitespace-only commands count as absent, but a non-empty matcher list counts even if its
  // commands are blank.
  if (!blank(h.after_edit) || !blank(h.after_turn)) return true;
  for (const auto* list : {&h.PreToolUse, &h.PostToolUse, &h.UserPromptSubmit, &h.Stop, &h.SubagentStop,
                           &h.SessionStart, &h.SessionEnd, &h.PreCompact, &h.Notification}) {
    if (!list->empty()) return true;
  }
  return false;
}

}  // namespace velk::code::hooks
