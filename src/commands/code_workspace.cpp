/*
 * Answers the code window's workspace requests along two routes. A call through env.services
 * carries a method name and a Json value; small readers turn missing fields into defaults, and a
 * function per area runs the operation and hands its error back as std::unexpected. The dispatcher
 * handlers instead read typed arguments and return at the first failure. Both routes use the one
 * registry that code::mcp::registry() gives, so saving the user's MCP file through a handler can
 * end servers that the service route works with.
 */
#include "commands/code_workspace.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "code/git/git.hpp"
#include "code/hooks/hooks.hpp"
#include "code/mcp/mcp.hpp"
#include "code/mod/trust.hpp"
#include "code/subagents/subagents.hpp"
#include "code/term/term.hpp"
#include "commands/code_sandbox.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "memory/vault.hpp"
#include "projects/store.hpp"
#include "settings/app_settings.hpp"
#include "verify/check_note.hpp"
#include "json/json.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

using code::Json;
using code::Result;

// A missing key, a value of another type and a non-object all give an empty string, so callers
// cannot tell an absent field from an empty one.
std::string text_of(const Json& p, std::string_view key) {
  if (!p.is_object()) return {};
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The clamp comes before the narrowing cast because a large value would otherwise wrap: 70000 cast
// straight to 16 bits is 4464, while here it becomes 1000, and -5 becomes 0. The fallback applies
// only when no integer is present; a float such as 80.0 counts as none.
std::uint16_t size_of(const Json& p, std::string_view key, std::uint16_t fallback) {
  if (!p.is_object()) return fallback;
  auto it = p.find(key);
  if (it == p.end() || !it->is_number_integer()) return fallback;
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, 1000));
}

// The terminals live in the shared set from window_terminals(), so the id answered by term_open is
// what later write, resize and close calls must send back. The sandbox is needed for opening
// alone, which is why it can be moved away there.
Result terminal(std::shared_ptr<code::Sandbox> sandbox, std::string_view method, const Json& p) {
  code::term::Terminals& terms = code::term::window_terminals();
  if (method == "term_open") {
    auto id = code::term::open_terminal(terms, std::move(sandbox), text_of(p, "path"), size_of(p, "cols", 100),
                                        size_of(p, "rows", 30));
    if (!id) return std::unexpected(id.error());
    return Json{{"id", *id}};
  }
  if (method == "term_write") {
    if (auto w = code::term::write_input(terms, text_of(p, "id"), text_of(p, "data")); !w)
      return std::unexpected(w.error());
    return Json{{"ok", true}};
  }
  if (method == "term_resize") {
    if (auto r = code::term::resize_terminal(terms, text_of(p, "id"), size_of(p, "cols", 100), size_of(p, "rows", 30));
        !r)
      return std::unexpected(r.error());
    return Json{{"ok", true}};
  }
  if (method == "term_close") {
    // Closing reports no failure, so the answer is ok whatever id came in.
    code::term::close_terminal(terms, text_of(p, "id"));
    return Json{{"ok", true}};
  }
  if (method == "term_list") return code::term::list_terminals(terms);
  return std::unexpected("unknown method '" + std::string(method) + "'");
}

Result mcp(const code::mcp::McpContext& ctx, std::string_view method, const Json& p) {
  code::mcp::McpRegistry& registry = code::mcp::registry();
  std::string project = text_of(p, "project");
  if (method == "mcp_status") return code::mcp::servers_status(registry, ctx, project);
  if (method == "mcp_restart") {
    // A server the list has not seen yet is read from the configuration first (without starting).
    if (code::mcp::folder_servers(registry, project).empty()) (void)code::mcp::servers_status(registry, ctx, project);
    // The result of the status call above is dropped on purpose of flow: if the name is still not
    // found, the error of restart_server is the one the window gets.
    if (auto r = code::mcp::restart_server(registry, project, text_of(p, "name")); !r) return std::unexpected(r.error());
    return Json{{"ok", true}};
  }
  if (method == "mcp_trust") {
    // The user's own word in the window (switching a project's server on, saving it): its key is
    // recorded as trusted, or refused, in the store outside the project.
    std::string name = text_of(p, "name");
    // Only an explicit boolean false records a refusal; a missing "on" or one of another type
    // reads as true.
    bool on = !(p.is_object() && p.contains("on") && p["on"].is_boolean() && !p["on"].get<bool>());
    if (!ctx.sandbox) return std::unexpected(std::string("no sandbox"));
    // The decision is stored under a key made from the configured entry, not from the name alone,
    // so the entry has to be found first. The first entry with the name ends the search; without a
    // match nothing is recorded and the answer is ok false rather than an error.
    for (const auto& e : code::mcp::config_paths(*ctx.sandbox, project)) {
      if (e.name != name) continue;
      code::record_trust_decision(ctx.trust_file, project, code::mcp::trust_key(e), on);
      return Json{{"ok", true}};
    }
    return Json{{"ok", false}};
  }
  if (method == "mcp_stop_all") {
    code::mcp::stop_all(registry, project);
    return Json{{"ok", true}};
  }
  return std::unexpected("unknown method '" + std::string(method) + "'");
}

Result hooks(code::Sandbox& sandbox, const Json& p) {
  std::vector<code::Matcher> matchers;
  if (p.is_object() && p.contains("matchers") && p["matchers"].is_array()) {
    for (const Json& m : p["matchers"]) {
      // An entry that does not convert to a Matcher is left out and the others still run; with no
      // "matchers" array the runner gets an empty list.
      auto read = json::from_value<code::Matcher>(m);
      if (read) matchers.push_back(std::move(*read));
    }
  }
  Json payload = p.is_object() && p.contains("payload") ? p["payload"] : Json::object();
  code::hooks::HookOutcome o =
      code::hooks::run_hooks(sandbox, payload, matchers, text_of(p, "target"), text_of(p, "project"));
  // Indexed by the numeric value of the decision, so the order must match the enum: value 2
  // answers "ask". A new enumerator needs its word here too, or the index runs past the array.
  static constexpr std::string_view kDecisions[] = {"none", "allow", "ask", "block"};
  return Json{{"decision", kDecisions[static_cast<int>(o.decision)]},
              {"reason", o.reason},
              {"context", o.context},
              {"messages", o.messages}};
}

// The window's list of sub-agents: those a turn of the folder would use, then the project's own
// definitions that still wait for the user's trust (marked "trusted": false).
Json agents_list(code::Sandbox& sandbox, const std::filesystem::path& trust_file, const std::string& project) {
  code::subagents::AgentSets sets = code::subagents::load_agent_sets(sandbox, project);
  auto entry = code::trust_entry_for(trust_file, project);
  // One predicate over one trust entry serves both the merge and the loop over the project's
  // definitions, so the two halves of the list rest on the same decisions.
  auto trusted = [&](const code::subagents::AgentDef& a) { return code::user_trusts(entry, code::subagents::trust_key(a)); };
  Json list = Json::array();
  for (const auto& a : code::subagents::merge_agents(sets, trusted)) {
    Json e = code::subagents::agent_entry(a);
    // The mark is set only for a source that is not an absolute path: ".x/a.md" gets "trusted":
    // true, while "/x/a.md" or an empty source gets no "trusted" field at all.
    if (!a.source.empty() && a.source.front() != '/') e["trusted"] = true;
    list.push_back(std::move(e));
  }
  for (const auto& a : sets.project) {
    if (trusted(a)) continue;
    Json e = code::subagents::agent_entry(a);
    e["trusted"] = false;
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace

// The lambdas outlive this call, so they capture the sandbox pointer, the settings and the trust
// file path by value and hold no reference to env. The hook and agent services ignore the method
// name, since each has a single operation.
void add_workspace_services(code::Env& env, core::AppState& state) {
  std::shared_ptr<code::Sandbox> sandbox = env.sandbox;
  vault::Vault vault = state.vault;
  auto settings = env.settings;
  env.services.git = [sandbox, settings](std::string_view method, const Json& p) -> Result {
    return code::git::run_op(code::git::GitContext{sandbox, settings, nullptr, code::trusted_file_path()}, method, p);
  };
  env.services.terminal = [sandbox](std::string_view method, const Json& p) { return terminal(sandbox, method, p); };
  code::mcp::McpContext ctx{sandbox, env.trust_file};
  env.services.mcp = [ctx](std::string_view method, const Json& p) { return mcp(ctx, method, p); };
  env.services.hooks = [sandbox](std::string_view, const Json& p) { return hooks(*sandbox, p); };
  std::filesystem::path trust_file = env.trust_file;
  env.services.agents = [sandbox, trust_file](std::string_view, const Json& p) -> Result {
    std::string project = text_of(p, "project");
    return agents_list(*sandbox, trust_file, project);
  };
}

void register_workspace_commands(core::Dispatcher& d) {
  // The MCP files that did not read at the watch's last look: a window opened after the event
  // still shows them.
  d.register_handler("mcp_damaged_files", [](const core::Args&, core::CommandContext&) -> core::Answer {
    return core::Value(code::mcp::damaged_files(code::mcp::registry()));
  });
  d.register_handler("user_mcp_read", [](const core::Args&, core::CommandContext& ctx) -> core::Answer {
    return core::Value(code::mcp::user_mcp_read(*code_sandbox(ctx.state)));
  });
  d.register_handler("user_mcp_save", [](const core::Args& args, core::CommandContext& ctx) -> core::Answer {
    auto text = args.get<std::string>("text");
    if (!text) return std::unexpected(text.error());
    auto sandbox = code_sandbox(ctx.state);
    // The save must succeed before servers are let go: a failed one returns here and leaves the
    // running servers as they are.
    if (auto saved = code::mcp::user_mcp_save(*sandbox, *text); !saved) return std::unexpected(saved.error());
    // A server taken out of the file ends now, even while a turn that had it runs.
    code::mcp::let_go_of_removed(code::mcp::registry(), *sandbox);
    return core::Value(nullptr);
  });
  d.register_handler("verify_setup", [](const core::Args& args, core::CommandContext& ctx) -> core::Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    settings::AppSettings s = vault::read_settings(ctx.state.vault);
    std::optional<projects::Project> project = projects::store().get(*id);
    if (!project) return std::unexpected("project not found");
    // The folder is worked out from the project's id, its own vault path and the base folder from
    // the settings, so the project has to be looked up first; an unknown id ends the command
    // before any note is set up.
    auto folder = memory::project_vault_folder(project->id, project->vault_path,
                                               memory::base_vault_folder(s.memory_vault_path));
    auto note = verify::setup_note(folder);
    if (!note) return std::unexpected(note.error());
    core::Value answer = core::Value::object();
    answer["path"] = note->path.string();
    answer["created"] = note->created;
    answer["recipes"] = note->recipes;
    return answer;
  });
}

}  // namespace velk::commands
