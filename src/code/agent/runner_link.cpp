// The tool-call runner's neighbours, answered by the turn: the permission gate, the checks after a
// sub-agent's step, the model's sight, the project's hooks and deny rules, and the MCP servers.
#include <algorithm>
#include <mutex>
#include <optional>

#include "code/agent/advisor.hpp"
#include "code/agent/checks.hpp"
#include "code/agent/context.hpp"
#include "code/agent/gate.hpp"
#include "util/log.hpp"

namespace velk::code::agent {
namespace {

// The runner hands the gate and the checks the context that holds them, which the turn built.
TurnContext& turn_of(exec::TurnContext& base) { return static_cast<TurnContext&>(base); }

const std::vector<Matcher>* matchers_of(const Hooks& hooks, std::string_view event) {
  if (event == "PreToolUse") return &hooks.PreToolUse;
  if (event == "PostToolUse") return &hooks.PostToolUse;
  if (event == "Notification") return &hooks.Notification;
  if (event == "SubagentStop") return &hooks.SubagentStop;
  return nullptr;
}

}  // namespace

void link_runner(TurnContext& ctx) {
  ctx.permission_gate = [](exec::TurnContext& base, const tools::ToolCall& call, Msg& msg) {
    bool asked = false;
    GateDecision d = permission_gate(turn_of(base), call, msg, asked);
    switch (d.kind) {
      case GateDecision::Kind::allow:
        if (d.git_writable) return git_writable_call(turn_of(base));
        if (d.git_refused) return git_refused_call(turn_of(base), std::move(d.text));
        return exec::GateVerdict::allow();
      case GateDecision::Kind::stopped: return exec::GateVerdict::stopped();
      case GateDecision::Kind::deny: break;
    }
    exec::GateVerdict verdict = exec::GateVerdict::deny(std::move(d.text), d.stop);
    verdict.said = std::move(d.said);
    return verdict;
  };
  ctx.check_changes = [](exec::TurnContext& base) { return check_changes(turn_of(base)); };
  ctx.model_sees_pictures = [&ctx] { return current_model_capabilities(ctx); };
}

void TurnContext::share_project_with_runner() {
  // Copies, so that a notification hook still running after the turn holds nothing of it.
  Hooks hooks_copy = config.hooks;
  auto runner = env.services.run_hooks;
  std::string folder = project;
  hooks = {};
  if (runner) {
    hooks.has = [hooks_copy](std::string_view event) {
      const auto* m = matchers_of(hooks_copy, event);
      return m && !m->empty();
    };
    hooks.run = [hooks_copy, runner, folder](std::string_view event, const Json& payload, std::string_view subject) {
      const auto* m = matchers_of(hooks_copy, event);
      if (!m || m->empty()) return HookAnswer{};
      return runner(payload, *m, subject, folder);
    };
    hooks.tool_name = env.services.hook_tool_name;
    hooks.inputs = env.services.hook_inputs;
    hooks.apply_updated_input = env.services.apply_hook_input;
  } else if (!hooks_copy.PreToolUse.empty() || !hooks_copy.PostToolUse.empty()) {
    util::logf("CODE",
               "Werkzeug-Hooks von {} nicht ausgeführt: dieser Build hat keinen Hook-Läufer",
               folder);
  }
  after_edit_hook = config.hooks.after_edit;
  rules = config.deny;
  share_mcp_servers();
}

void TurnContext::share_mcp_servers() {
  // Every server of the turn, ready or not: one still starting is waited for when the model names
  // it, and one that is down answers with its error. Each naming reads the folder's configuration
  // again: a server added while the turn runs joins the list, one removed leaves it (the load stops
  // its process); parallel calls share the list.
  struct Known {
    std::mutex lock;
    std::vector<McpServer> list;
  };
  auto known = std::make_shared<Known>();
  known->list = mcp_servers;
  auto find = [known](std::string_view name) -> std::optional<McpServer> {
    std::lock_guard lock(known->lock);
    auto it = std::find_if(known->list.begin(), known->list.end(), [&](const McpServer& s) { return s.name == name; });
    if (it == known->list.end()) return std::nullopt;
    return *it;
  };
  mcp = {};
  mcp.servers = [known] {
    std::lock_guard lock(known->lock);
    std::vector<std::string> names;
    for (const auto& s : known->list) names.push_back(s.name);
    return names;
  };
  mcp.tools = [find](std::string_view name) {
    auto s = find(name);
    return s && s->tools ? s->tools() : std::vector<McpTool>{};
  };
  mcp.state = [find](std::string_view name) {
    auto s = find(name);
    return s && s->status ? s->status().first : std::string("ready");
  };
  mcp.settle = [find](std::string_view name, std::chrono::steady_clock::time_point until, std::stop_token stop) {
    if (auto s = find(name); s && s->settle) s->settle(until, std::move(stop));
  };
  mcp.current = [known, load = load_mcp](std::string_view name) {
    std::lock_guard lock(known->lock);
    if (load) known->list = load();
    return std::any_of(known->list.begin(), known->list.end(), [&](const McpServer& k) { return k.name == name; });
  };
  mcp.call = [find](std::string_view name, std::string_view tool, const Json& arguments, std::stop_token stop,
                    std::chrono::steady_clock::time_point wait_until) -> std::expected<exec::McpCallOutcome, std::string> {
    auto s = find(name);
    if (!s || !s->call) return std::unexpected(std::string("the MCP client is not available"));
    auto r = s->call(std::string(tool), arguments, stop, wait_until);
    if (!r) return std::unexpected(r.error());
    return exec::McpCallOutcome{r->first, r->second};
  };
}

}  // namespace velk::code::agent
