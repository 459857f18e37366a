#include "code/agent/gate.hpp"

#include "code/exec/runner.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <future>

#include "code/agent/hooks.hpp"
#include "code/mod/paths.hpp"
#include "code/mod/sandbox.hpp"
#include "code/shell_parse/shell_parse.hpp"
#include "code/tools/rules.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "settings/app_settings.hpp"

namespace velk::code::agent {
namespace {

using helpers::code::shell_quote;
using tools::RuleTarget;

const tools::ResolveInFolder& resolver() {
  static const tools::ResolveInFolder r = [](std::string_view folder, std::string_view path) {
    return resolve_in_folder(folder, path);
  };
  return r;
}

bool inside_project(std::string_view project, std::string_view path) {
  return path == project || (path.starts_with(project) && path.size() > project.size() && path[project.size()] == '/');
}

// Every changed path matched by some "edit:" rule of the allow list (or "edit:*" there).
bool edits_allowed(const std::vector<std::string>& allow, std::string_view project, const RuleTarget& target) {
  if (std::find(allow.begin(), allow.end(), "edit:*") != allow.end()) return true;
  if (target.paths.empty()) return false;
  for (const auto& path : target.paths) {
    RuleTarget one;
    one.kind = RuleTarget::Kind::edit;
    one.paths = {path};
    if (!tools::path_rule_matches(allow, project, one)) return false;
  }
  return true;
}

// The read paths of a call when one of them lies outside the project (or could not be resolved).
bool reads_outside(const tools::ToolCall& call, std::string_view project, const RuleTarget& target) {
  if (target.kind != RuleTarget::Kind::read) return false;
  if (target.paths.empty()) return !tools::path_attr(call).empty();
  return std::any_of(target.paths.begin(), target.paths.end(),
                     [&](const std::string& p) { return !inside_project(project, p); });
}

bool read_only_mcp(TurnContext& ctx, const tools::ToolCall& call) {
  std::string_view server = tools::attr(call, "server");
  std::string_view tool = tools::attr(call, "tool");
  for (const auto& s : ctx.mcp_servers) {
    if (s.name != server) continue;
    if (!s.tools) return false;
    for (const auto& t : s.tools())
      if (t.name == tool && t.read_only) return true;
    return false;
  }
  return false;
}

// Remembers an "always": the rule for the turn, the session and the project, or the mode "edits".
void remember_always(TurnContext& ctx, const tools::ToolCall& call) {
  std::string rule;
  if (call.name == "bash") rule = tools::suggested_bash_rule(call.body);
  else if (call.name == "mcp") rule = tools::mcp_server_tool(call);
  if (rule.empty()) {
    ctx.env.store.update(ctx.session_id, [](CodeSession& s) { s.mode = "edits"; });
    emit_session_event(ctx.env.store, ctx.session_id);
    return;
  }
  {
    std::lock_guard lock(ctx.allow_lock);
    ctx.allow.push_back(rule);
  }
  ctx.env.store.update(ctx.session_id, [&](CodeSession& s) { s.allow.push_back(rule); });
  remember_rule_in_project(*ctx.env.sandbox, ctx.project, rule);
}

GateDecision ask_user(TurnContext& ctx, const tools::ToolCall& call, Msg& msg) {
  if (call.name == "bash") {
    if (!msg.input.is_object()) msg.input = Json::object();
    msg.input["rule"] = tools::suggested_bash_rule(call.body);
  }
  msg.state = "pending";
  ctx.env.store.push_msg(ctx.session_id, msg);
  std::promise<PendingAnswer> reply;
  auto answer_future = reply.get_future();
  ctx.live->set_pending(PendingRequest{msg.id, std::move(reply)});
  set_status_text(*ctx.live, "permission");
  exec::notification_hook_input(ctx, "permission_prompt",
                          i18n::pick("VELK Code needs your permission", "VELK Code braucht deine Freigabe",
                                     "VELK Code necesita tu permiso"));
  set_status_and_emit(ctx, i18n::pick("Waiting for your approval", "Wartet auf deine Freigabe", "Esperando tu aprobación"));
  auto answer = wait_for_answer(*ctx.live, answer_future);
  set_status_text(*ctx.live, "running");
  if (!answer) return {GateDecision::Kind::stopped, "", false};
  if (answer->decision == "allow") return {};
  if (answer->decision == "always") {
    remember_always(ctx, call);
    return {};
  }
  std::string note(helpers::trim(answer->text));
  bool stop = note.empty();
  return {GateDecision::Kind::deny, std::move(note), stop};
}

}  // namespace

GateDecision permission_gate(TurnContext& ctx, const tools::ToolCall& call, Msg& msg) {
  auto session = ctx.env.store.get(ctx.session_id);
  std::string mode = session ? session->mode : std::string("ask");
  if (mode != "plan" && mode != "auto" && mode != "edits") mode = "ask";
  const bool shell = call.name == "bash";
  const std::string& line = call.body;
  std::vector<std::string> allow = ctx.allow_copy();

  if (shell && shell_parse::rules_match_line(ctx.config.deny, line)) {
    return {GateDecision::Kind::deny,
            "This command is blocked by the project's deny rules (.velk/settings.json or .claude/settings.json).", false};
  }
  RuleTarget target = tools::tool_paths(ctx.project, call, resolver());
  if (auto rule = tools::path_rule_matches(ctx.config.deny, ctx.project, target)) {
    return {GateDecision::Kind::deny,
            fmt::format("Blocked by the project's deny rule \"{}\" (.velk/settings.json or .claude/settings.json).", *rule),
            false};
  }

  settings::AppSettings settings = ctx.env.settings ? ctx.env.settings() : settings::AppSettings{};
  bool forced = false;
  if (settings.autonomy != "free") {
    forced = tools::path_rule_matches(ctx.config.ask, ctx.project, target).has_value() ||
             (shell && shell_parse::rules_match_line(ctx.config.ask, line));
  }
  const bool ro_shell =
      shell && !tools::attr_true(call, "background") && shell_parse::is_read_only_line(helpers::trim(line));
  const bool is_mcp = call.name == "mcp";
  const bool ro_mcp = is_mcp && read_only_mcp(ctx, call);

  if (mode == "plan" && (exec::changes_files(call.name) || (shell && !ro_shell) || (is_mcp && !ro_mcp))) {
    return {GateDecision::Kind::deny, "Plan mode: nothing may be changed yet. Present your plan with <plan>…</plan>.",
            false};
  }
  if (forced) return ask_user(ctx, call, msg);
  if (mode == "auto") return {};
  if (mode == "edits") {
    if (shell && !ro_shell && !shell_parse::bash_allowed(allow, line)) return ask_user(ctx, call, msg);
  } else {
    if (exec::changes_files(call.name) && !edits_allowed(allow, ctx.project, target)) return ask_user(ctx, call, msg);
    if (shell && !ro_shell && !shell_parse::bash_allowed(allow, line)) return ask_user(ctx, call, msg);
    // Looking outside the project, or out to the web, is the user's decision in these modes.
    if (reads_outside(call, ctx.project, target)) return ask_user(ctx, call, msg);
    if ((target.kind == RuleTarget::Kind::fetch || target.kind == RuleTarget::Kind::search) &&
        !tools::path_rule_matches(allow, ctx.project, target))
      return ask_user(ctx, call, msg);
  }
  if (!is_mcp || ro_mcp) return {};
  if (tools::mcp_rule_allows(allow, call)) return {};
  return ask_user(ctx, call, msg);
}

void remember_rule_in_project(Sandbox& sandbox, std::string_view project, std::string_view rule) {
  std::string path = std::string(project) + "/.velk/settings.local.json";
  std::string q = shell_quote(path);
  // A file that exists but cannot be read is never replaced: only a missing file starts afresh.
  auto out = sandbox_sh(sandbox, fmt::format("if [ -e {0} ]; then cat {0}; fi", q), 15);
  if (!out) return;
  std::string text(helpers::trim(*out));
  json::OrderedJson doc = json::OrderedJson::object();
  if (!text.empty()) {
    auto parsed = json::parse_ordered(text);
    if (!parsed || !parsed->is_object()) return;
    doc = std::move(*parsed);
  }
  json::OrderedJson allow = doc.contains("allow") && doc["allow"].is_array() ? doc["allow"] : json::OrderedJson::array();
  for (const auto& r : allow)
    if (r.is_string() && r.get<std::string>() == rule) return;
  allow.push_back(std::string(rule));
  doc["allow"] = std::move(allow);
  (void)sandbox.write_file(path, json::dump_pretty(doc) + "\n");
}

}  // namespace velk::code::agent
