/*
 * Turns a method name and a JSON parameter object into one call of an operation. `code_call` looks
 * the name up in a fixed table, passes names that begin with "git_" to the git service and refuses
 * the rest. The helpers in `ops` read and check parameters for the operations, and `forward` hands
 * work to a service if there is one. Which operations the cloud link may use is a separate list
 * beside the table. The SessionEnd hooks of a project also start here, once the user's trust in
 * exactly these hooks is found in the trust file.
 */
#include "code/mod/dispatch.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "code/mod/ops.hpp"
#include "code/mod/paths.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/trust.hpp"
#include "settings/app_settings.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::code {
namespace ops {

// Absent, not a string and empty all give the same error. Nothing is trimmed, so "  " passes and
// has to be dealt with by the caller.
std::expected<std::string, std::string> required(const Json& params, std::string_view key) {
  if (params.is_object()) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::unexpected("missing parameter '" + std::string(key) + "'");
}

// A value of the wrong type reads like an absent one, so the caller cannot tell either from an
// empty string.
std::string optional(const Json& params, std::string_view key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a real JSON boolean counts: "no" or 0 gives the fallback, not false.
bool flag(const Json& params, std::string_view key, bool fallback) {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A value out of range is replaced by the fallback, not clamped: 70000 with a fallback of 100
// gives 100, and so do -1 and 80.5.
std::uint16_t number(const Json& params, std::string_view key, std::uint16_t fallback) {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end() || !it->is_number_integer()) return fallback;
  // The JSON library stores a non-negative number from parsed text as unsigned, but one built from
  // a C++ int as signed; both branches apply the same range of 0 to 65535.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= 65535 ? static_cast<std::uint16_t>(v) : fallback;
  }
  auto v = it->get<std::int64_t>();
  return v >= 0 && v <= 65535 ? static_cast<std::uint16_t>(v) : fallback;
}

// Keeps the name as the caller gave it beside the checked one; the path uses the checked one. The
// path has to be built before the return, which moves `name` away.
std::expected<Folder, std::string> folder(const Json& params, std::string_view key) {
  auto given = required(params, key);
  if (!given) return std::unexpected(given.error());
  auto name = valid_folder_name(*given);
  if (!name) return std::unexpected(name.error());
  std::string path = std::string(kCodeRoot) + "/" + *name;
  return Folder{std::move(*given), std::move(*name), std::move(path)};
}

// `project` is the full path of an already checked folder, as `folder` gives it, not its bare
// name.
std::expected<std::string, std::string> inside(const Json& params, std::string_view key, const std::string& project) {
  auto path = required(params, key);
  if (!path) return std::unexpected(path.error());
  return resolve_in_folder(project, *path);
}

// Calling an empty std::function would throw, so a service that is not set becomes an ordinary
// error text.
Result forward(const Services::Forward& service, std::string_view method, const Json& params) {
  if (!service) return std::unexpected(unavailable_text(method));
  return service(method, params);
}

}  // namespace ops

namespace {

struct Operation {
  std::string_view name;
  ops::Op run;
};

// The search runs from the front, so a name entered twice would reach only its first entry. The
// size is deduced from the entries.
constexpr std::array kOperations = std::to_array<Operation>({
    {"folders", ops::folders},
    {"tree", ops::tree},
    {"files", ops::files},
    {"read_text", ops::read_text},
    {"save_text", ops::save_text},
    {"upload", ops::upload},
    {"fs", ops::fs_change},
    {"search", ops::search},
    {"open_preview", ops::open_preview},
    {"memory", ops::memory},
    {"save_memory", ops::save_memory},
    {"agents", ops::agents},
    {"agent_save", ops::agent_save},
    {"agent_delete", ops::agent_delete},
    {"commands", ops::commands},
    {"processes", ops::processes},
    {"kill_process", ops::kill_process},
    {"term_open", ops::term_open},
    {"term_write", ops::term_write},
    {"term_resize", ops::term_resize},
    {"term_close", ops::term_close},
    {"term_list", ops::term_list},
    {"clone", ops::clone},
    {"create_folder", ops::create_folder},
    {"rename_folder", ops::rename_folder},
    {"delete_folder", ops::delete_folder},
    {"export_folder", ops::export_folder},
    {"export_file", ops::export_file},
    {"sessions", ops::sessions},
    {"new_session", ops::new_session},
    {"get_session", ops::get_session},
    {"delete_session", ops::delete_session},
    {"rename_session", ops::rename_session},
    {"set_mode", ops::set_mode},
    {"set_model", ops::set_model},
    {"set_effort", ops::set_effort},
    {"status", ops::status},
    {"send", ops::send},
    {"steer", ops::steer},
    {"side_question", ops::side_question},
    {"cancel", ops::cancel},
    {"respond", ops::respond},
    {"rewind", ops::rewind},
    {"undo_rewind", ops::undo_rewind},
    {"fork_session", ops::fork_session},
    {"compact", ops::compact},
    {"turn_diff", ops::turn_diff},
    {"export_session", ops::export_session},
    {"models", ops::models},
    {"mcp_list", ops::mcp_list},
    {"mcp_save", ops::mcp_save},
    {"mcp_remove", ops::mcp_remove},
    {"mcp_toggle", ops::mcp_toggle},
    {"mcp_restart", ops::mcp_restart},
    {"verify_init", ops::verify_init},
    {"verify_save", ops::verify_save},
    {"heartbeats", ops::heartbeats},
    {"heartbeat_save", ops::heartbeat_save},
    {"heartbeat_delete", ops::heartbeat_delete},
    {"heartbeat_run", ops::heartbeat_run},
    {"heartbeat_models", ops::heartbeat_models},
    {"heartbeat_assist", ops::heartbeat_assist},
    // Our own: the session files that did not read, kept and reported.
    {"damaged_sessions", ops::damaged_sessions},
});

// Written down once, so that a new operation is not reachable from outside until someone decides.
constexpr std::array<std::string_view, 25> kCloudAllowed = {
    "folders", "tree",          "files",  "read_text", "search",       "sessions",       "new_session",
    "get_session", "rename_session", "set_mode", "set_model", "set_effort", "status", "send",
    "steer",   "side_question", "cancel", "respond",   "turn_diff",    "export_session", "models",
    "memory",  "processes",     "heartbeat_assist", "mcp_list",
};

}  // namespace

Result code_call(std::string_view method, const Json& params, Env& env) {
  for (const Operation& op : kOperations) {
    if (op.name == method) return op.run(params, env);
  }
  // The git family is matched by its prefix alone and is not in the table, so `operation_names`
  // does not list it.
  if (method.starts_with("git_")) return ops::forward(env.services.git, method, params);
  return std::unexpected("unknown method '" + std::string(method) + "'");
}

// Built on the first call and kept; the views point at string literals and stay valid for the life
// of the program.
const std::vector<std::string_view>& operation_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Operation& op : kOperations) out.push_back(op.name);
    return out;
  }();
  return names;
}

// Exact names only, so git methods and unknown ones give false. `code_call` does not ask this
// function; a caller for the cloud link has to do it first. The size written at the list must
// equal its number of entries, since a larger one would add empty names that match an empty
// method.
bool cloud_allowed(std::string_view method) {
  return std::find(kCloudAllowed.begin(), kCloudAllowed.end(), method) != kCloudAllowed.end();
}

// Reads the configuration afresh from the project. A failed read gives empty hooks and ends at the
// check for an empty list, before the trust file is opened. The trust key covers all hooks of the
// project, so a changed PreToolUse entry also stops the SessionEnd hooks until the user decides
// again.
void run_session_end_hooks(const Env& env, const std::string& project, const std::string& session_id) {
  if (!env.sandbox) return;
  ProjectConfig config = load_project_config(*env.sandbox, project);
  if (config.hooks.SessionEnd.empty()) return;
  // Only the user's own answer about these very hooks lets them run, whatever the trust prompt
  // setting says: refused or never-asked hooks of a project stay off.
  if (!user_trusts(trust_entry_for(env.trust_file, project), hooks_trust_key(config.hooks))) {
    util::logf("CODE", "SessionEnd-Hooks von {} nicht ausgeführt: nicht vertraut", project);
    return;
  }
  if (!env.services.hooks) {
    util::logf("CODE", "SessionEnd-Hooks von {} nicht ausgeführt: kein Hook-Läufer in diesem Build",
               project);
    return;
  }
  Json matchers = Json::array();
  for (const Matcher& m : config.hooks.SessionEnd) matchers.push_back(json::to_free(json::to_value(m)));
  // The service's answer is dropped below: a failing hook is not reported to the caller.
  Json payload{{"hook_event_name", "SessionEnd"}, {"session_id", session_id}, {"cwd", project}, {"reason", "other"}};
  (void)env.services.hooks(
      "run_hooks", Json{{"payload", payload}, {"matchers", matchers}, {"target", "other"}, {"project", project}});
}

// The task may outlive the caller, so it owns copies: `env` is captured by value, which also keeps
// the sandbox alive through its shared pointer.
void start_session_end_hooks(const Env& env, std::string project, std::string session_id) {
  util::spawn_task("code-session-end", [env, project = std::move(project), id = std::move(session_id)](std::stop_token) {
    run_session_end_hooks(env, project, id);
  });
}

}  // namespace velk::code
