#include "commands/code_turn_services.hpp"

#include "code/hooks/hooks.hpp"
#include "code/mcp/mcp.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/trust.hpp"
#include "code/snapshot/snapshot.hpp"
#include "code/subagents/subagents.hpp"
#include "verify/recipes.hpp"

namespace velk::commands {
namespace {

namespace agent = code::agent;

agent::HookAnswer::Decision decision_of(code::hooks::Decision d) {
  using D = agent::HookAnswer::Decision;
  switch (d) {
    case code::hooks::Decision::allow: return D::allow;
    case code::hooks::Decision::ask: return D::ask;
    case code::hooks::Decision::block: return D::deny;
    case code::hooks::Decision::none: break;
  }
  return D::none;
}

// A server from a project's or the user's file is the project's own when its file lies in the
// project (a relative source); the system's own ("VELK") and the user's (a full path) are not.
bool project_entry(const code::mcp::McpServer& s) {
  return s.source != "VELK" && !s.source.empty() && s.source.front() != '/';
}

agent::McpServer turn_server(const code::mcp::HandlePtr& h) {
  agent::McpServer s;
  s.name = h->entry.name;
  s.status = [h] { return code::mcp::server_status(*h); };
  // Waited for only when the model names the server: a start under way until the turn's end of
  // wait for it, a server known to be down not at all.
  s.settle = [h](std::chrono::steady_clock::time_point until, std::stop_token stop) {
    (void)code::mcp::await_ready(h, until, std::move(stop));
  };
  s.tools = [h] {
    std::vector<agent::McpTool> list;
    for (auto& t : code::mcp::server_tools(*h)) list.push_back({t.name, t.description, t.input_schema, t.read_only});
    return list;
  };
  s.call = [h](const std::string& tool, const code::Json& args, std::stop_token stop,
               std::chrono::steady_clock::time_point wait_until) -> std::expected<std::pair<std::string, bool>, std::string> {
    auto r = code::mcp::call_tool(h, tool, args, stop, wait_until);
    if (!r) return std::unexpected(r.error());
    return std::pair{std::move(r->text), r->success};
  };
  return s;
}

agent::SubagentDef turn_agent(const code::subagents::AgentDef& a) {
  std::string source = a.source.empty() ? "builtin" : a.source.front() == '/' ? "user" : "project";
  return {a.name, a.prompt, a.model, a.tools, a.description, source};
}

}  // namespace

void add_turn_services(agent::Services& svc, std::shared_ptr<code::Sandbox> sandbox,
                       const std::filesystem::path& trust_file) {
  // Hooks: the turn hands over only the matchers of a folder the user trusts.
  svc.run_hooks = [sandbox](const code::Json& payload, const std::vector<code::Matcher>& matchers,
                            std::string_view target, std::string_view project) {
    code::hooks::HookOutcome o = code::hooks::run_hooks(*sandbox, payload, matchers, target, project);
    return agent::HookAnswer{decision_of(o.decision), o.reason, o.context, o.messages, o.stop, o.updated_input};
  };
  svc.hook_tool_name = [](const code::tools::ToolCall& call) { return code::hooks::hook_tool_name(call); };
  svc.hook_inputs = [](const code::tools::ToolCall& call, std::string_view project) {
    if (call.name == "patch") return code::hooks::patch_files(call, project);
    return std::vector<code::Json>{code::hooks::tool_input_json(call, project)};
  };
  svc.apply_hook_input = [](const code::tools::ToolCall& call, const code::Json& updated, std::string_view project) {
    return code::hooks::apply_updated_input(call, updated, project);
  };

  // MCP: the project's own servers for folder trust, and the running servers of the turn.
  svc.mcp_config = [sandbox](std::string_view project) {
    std::vector<agent::McpServerConfig> list;
    for (auto& s : code::mcp::config_paths(*sandbox, project))
      list.push_back({s.name, s.argv, s.url, s.env, s.headers});
    return list;
  };
  code::mcp::McpContext mcp_ctx{sandbox, trust_file};
  svc.ensure_mcp = [mcp_ctx](std::string_view project, const code::ProjectConfig&,
                             const std::set<std::string>* admitted) {
    std::vector<agent::McpServer> servers;
    // (The registry runs a project's own server only on the user's recorded word.)
    for (const auto& h : code::mcp::ensure_servers({}, code::mcp::registry(), mcp_ctx, project)) {
      // A project's own server joins the turn's start only when folder trust admitted it.
      if (admitted && project_entry(h->entry) && !admitted->contains(h->entry.name)) continue;
      servers.push_back(turn_server(h));
    }
    return servers;
  };

  // Sub-agents: the turn's folder trust decides on each of the project's own definitions.
  svc.load_agents = [sandbox](std::string_view project) -> std::expected<agent::SubagentSets, std::string> {
    code::subagents::AgentSets found = code::subagents::load_agent_sets(*sandbox, project);
    agent::SubagentSets sets;
    for (const auto& a : found.shared) sets.shared.push_back(turn_agent(a));
    for (const auto& a : found.project) sets.project.push_back(turn_agent(a));
    return sets;
  };

  // Snapshots of the project folder.
  svc.take_snapshot = [sandbox](std::string_view project) { return code::snapshot::take_snapshot(*sandbox, project); };
  svc.diff_stats = [sandbox](std::string_view project, std::string_view from, std::string_view to) {
    return code::snapshot::diff_stats_checked(*sandbox, project, from, to);
  };
  svc.restore_snapshot = [sandbox](std::string_view project,
                                   std::string_view snap) -> std::expected<std::uint64_t, std::string> {
    if (auto id = code::snapshot::check_id(snap); !id) return std::unexpected(id.error());
    // The count of files the restore puts back: the difference between now and the snapshot.
    std::uint64_t count = 0;
    if (auto now = code::snapshot::take_snapshot(*sandbox, project)) {
      auto changes = code::snapshot::diff_stats_checked(*sandbox, project, snap, *now);
      if (!changes) return std::unexpected(changes.error());
      count = changes->size();
    }
    if (auto restored = code::snapshot::restore_snapshot(*sandbox, project, snap); !restored)
      return std::unexpected(restored.error());
    return count;
  };

  // Verify recipes, run in the sandbox as its user.
  svc.run_recipes = [sandbox](const std::vector<code::Recipe>& recipes, std::string_view project,
                              const std::function<bool()>& cancelled) {
    verify::ScriptRunner run = [sandbox](std::string_view script, std::uint32_t timeout) {
      code::ShellOutput out = sandbox->run(script, timeout);
      return verify::ScriptOutput{std::move(out.out), std::move(out.err), out.code};
    };
    std::vector<agent::RecipeResult> results;
    for (auto& r : verify::run_recipes(run, project, recipes, cancelled))
      results.push_back({r.name, r.passed, r.detail, r.seconds});
    return results;
  };
  svc.format_results = [](const std::vector<agent::RecipeResult>& results) {
    std::vector<verify::RecipeResult> list;
    for (const auto& r : results) list.push_back({r.name, r.ok, r.detail, r.seconds});
    return verify::format_results(list);
  };
}

}  // namespace velk::commands
