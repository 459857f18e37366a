#pragma once
// What one turn of the code agent shares with everything it calls (the tool-call runner, the
// executor, sub-agents, the permission gate, the checks, the hooks): the application handles, the
// project's configuration as far as the user trusts it, and the per-turn state behind small locks.
// The part the tools see is the runner's own `exec::TurnContext`, which the turn's context extends.
//
// The neighbours the turn reaches (hooks, MCP servers, sub-agent definitions, snapshots, verify
// recipes, the team planner) come in through `Services`. A service this build lacks is empty;
// every caller then takes the documented "missing" answer (no hook ran, no server, no snapshot)
// and never pretends the work was done.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "code/exec/runner.hpp"
#include "code/mod/config.hpp"
#include "code/mod/live_run.hpp"
#include "code/mod/records.hpp"
#include "code/mod/store.hpp"
#include "code/tools/text_helpers.hpp"
#include "code/tools/tool_call.hpp"
#include "llm_client/client.hpp"
#include "router/decision.hpp"

namespace velk::settings {
struct AppSettings;
}

namespace velk::code {
class Sandbox;
}

namespace velk::code::agent {

struct TurnContext;

// ---- neighbours -----------------------------------------------------------------------------

// The records the turn shares with the tool-call runner.
using HookAnswer = exec::HookAnswer;
using SubagentDef = exec::AgentDef;  // one sub-agent definition
using McpTool = exec::McpToolInfo;   // one tool of an MCP server
using CallResult = exec::CallResult;

// A configured MCP server as its file gives it (what folder trust fingerprints).
struct McpServerConfig {
  std::string name;
  std::vector<std::string> command;  // command and arguments; empty for an address
  std::string url;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> headers;
};

// A server started for the turn, as the MCP registry lends it out.
struct McpServer {
  std::string name;
  // (state, last error): "ready" when connected and listed, "error" when it failed.
  std::function<std::pair<std::string, std::string>()> status;
  // Its tools as they are now (none while it starts); never waits.
  std::function<std::vector<McpTool>()> tools;
  // Waits for a start of this server under way until `until` at most; a stop ends the wait.
  std::function<void(std::chrono::steady_clock::time_point until, std::stop_token stop)> settle;
  // The result content as text and whether the server reported success, or an error text. A stop
  // ends the call and tells the server; a start under way is waited for until `wait_until`.
  std::function<std::expected<std::pair<std::string, bool>, std::string>(
      const std::string& tool, const Json& args, std::stop_token stop, std::chrono::steady_clock::time_point wait_until)>
      call;
};

// The sub-agent definitions of a project folder: the built-ins with the sandbox user's own
// (merged), and apart, the project's own in folder order, each used only once the user trusts it.
struct SubagentSets {
  std::vector<SubagentDef> shared;
  std::vector<SubagentDef> project;
};

// The outcome of one verify recipe.
struct RecipeResult {
  std::string name;
  bool ok = false;
  std::string detail;  // what the recipe printed or why it failed
  std::uint64_t seconds = 0;
};

// One part of a team, and the planner's waves (indices into the parts).
struct TeamPart {
  std::optional<std::uint64_t> id;
  std::string description;
  std::vector<std::uint64_t> needs;
  std::vector<std::string> claims;
  std::string agent;
  std::string instructions;
};

struct Services {
  std::function<HookAnswer(const Json& payload, const std::vector<Matcher>& matchers, std::string_view target,
                           std::string_view project)>
      run_hooks;
  // The hook protocol's view of a tool call: its name (Read, Edit, Bash, mcp__server__tool), its
  // inputs (one per file of a patch) and a hook's replacement input put back onto the call.
  std::function<std::string(const tools::ToolCall& call)> hook_tool_name;
  std::function<std::vector<Json>(const tools::ToolCall& call, std::string_view project)> hook_inputs;
  std::function<tools::ToolCall(const tools::ToolCall& call, const Json& updated, std::string_view project)>
      apply_hook_input;
  // The project's own MCP servers (from its configuration files).
  std::function<std::vector<McpServerConfig>(std::string_view project)> mcp_config;
  // Starts or connects the user's servers and those of the project's servers named in `admitted`
  // (the ones folder trust admitted at the turn's start); without `admitted` (a load while the turn
  // runs, which asks nothing), those the user's recorded word trusts now. Gives the turn's servers.
  std::function<std::vector<McpServer>(std::string_view project, const ProjectConfig& config,
                                        const std::set<std::string>* admitted)>
      ensure_mcp;
  // The sub-agent definitions found for the project (read before folder trust decides on them).
  std::function<std::expected<SubagentSets, std::string>(std::string_view project)> load_agents;
  // Snapshots of the project folder (a 40-digit tree id; none when it failed).
  std::function<std::optional<std::string>(std::string_view project)> take_snapshot;
  std::function<std::expected<std::vector<Change>, std::string>(std::string_view project, std::string_view from,
                                                                std::string_view to)>
      diff_stats;
  std::function<std::expected<std::uint64_t, std::string>(std::string_view project, std::string_view snap)>
      restore_snapshot;
  // Verify recipes and their rendering.
  std::function<std::vector<RecipeResult>(const std::vector<Recipe>& recipes, std::string_view project,
                                          const std::function<bool()>& cancelled)>
      run_recipes;
  std::function<std::string(const std::vector<RecipeResult>& results)> format_results;
  // Orders team parts into waves by their needs, or says why it cannot.
  std::function<std::expected<std::vector<std::vector<std::size_t>>, std::string>(const std::vector<TeamPart>& parts)>
      plan_team;
  // The web of the fetch, search and open tools, and the sandbox browser of open.
  exec::WebAccess web;
  exec::DesktopAccess desktop;
  // The names of the tool sets installed in the sandbox, in the catalogue's order.
  std::function<std::vector<std::string>()> installed_toolsets;
  // A prompt amended with the creative-program hint, or none.
  std::function<std::optional<std::string>(std::string_view prompt, const std::vector<std::string>& toolsets)>
      result_hint;
};

// The application handles every turn of every session shares.
struct AgentEnv {
  CodeStore store;
  std::shared_ptr<Sandbox> sandbox;
  std::function<settings::AppSettings()> settings;
  llm_client::ModelClient client;
  std::filesystem::path trust_file;  // <data folder>/code/trusted.json
  Services services;
};

// ---- the turn context -------------------------------------------------------------------------

// The permission guard of a turn: the token budget and the repeated-error counters.
struct TurnGuards {
  std::map<std::string, std::uint32_t> errors;
  std::uint64_t used = 0;
  std::uint64_t budget = 0;  // 0: no budget
  std::uint32_t exceeded = 0;
  bool warned = false;
};

// The built system prompt: its text and its two cut positions.
struct CodePrompt {
  std::string text;
  std::size_t stable_end = 0;
  std::size_t session_end = 0;
};

// The turn's own state on top of what it shares with the tool-call runner (the session, the
// project, the live run, the fixed model, the route, the sub-agents, the files the tools changed,
// the pending picture, the loop guard, the mailbox). The runner's neighbours (the permission
// gate, the hooks, the MCP servers, the checks after a sub-agent's step) are wired to the turn's
// own by `new_turn_context` and the turn start.
struct TurnContext : exec::TurnContext {
  TurnContext(AgentEnv env, std::string session_id, std::string project, std::shared_ptr<LiveRun> run,
              std::optional<tools::ModelChoice> fixed_model);

  AgentEnv env;

  // Set by the turn before the first step; reduced by folder trust.
  ProjectConfig config;
  std::vector<McpServer> mcp_servers;
  // The folder's servers loaded again (the user's recorded trust deciding on the project's own):
  // one added since joins the turn when the model names it, one removed leaves it.
  std::function<std::vector<McpServer>()> load_mcp;
  std::string start_snapshot;

  // The allow rules (the session's joined with the project's trusted ones).
  std::mutex allow_lock;
  std::vector<std::string> allow;

  // Tool calls (other than "todos") that went through the runner.
  std::atomic<std::uint32_t> tool_calls{0};

  // The models that answered (under `route->lock`, beside the decision) and the advisor's use.
  std::vector<std::string> models_used;
  std::uint32_t advisor_count = 0;
  std::optional<std::string> last_advised_model;

  std::mutex guards_lock;
  TurnGuards guards;

  // The project's context as the first prompt reads it, read beside the checkpoint and the turn's
  // other preparations (read_context_early); taken by that prompt.
  std::shared_ptr<struct EarlyContext> early_context;

  // The system prompt and the permission mode it was built for.
  std::mutex prompt_lock;
  std::optional<std::pair<std::string, std::shared_ptr<const CodePrompt>>> prompt_cache;

  // Copies taken under the locks.
  router::RouteDecision route_copy();
  std::vector<std::string> allow_copy();
  bool cancelled() const { return stop_requested(); }
  // The current model and its route code (the fixed one, else the decision's).
  std::pair<std::string, std::uint8_t> current_model();
  // Hands the trusted project's hooks, deny rules and after-edit command and the turn's MCP
  // servers to the runner (after folder trust and the server start).
  void share_project_with_runner();
  void share_mcp_servers();
};

// Wires the runner's permission gate, checks and the model's sight to the turn's own.
void link_runner(TurnContext& ctx);

std::shared_ptr<TurnContext> new_turn_context(AgentEnv env, std::string session_id, std::string project,
                                              std::shared_ptr<LiveRun> run,
                                              std::optional<tools::ModelChoice> fixed_model);

// ---- small shared steps -----------------------------------------------------------------------

// Replaces the run state ("running", "idle", "permission", ...).
void set_status_text(LiveRun& run, std::string text);
// The progress line (its first 200 characters) and the session event.
void set_status_and_emit(TurnContext& ctx, std::string_view text);
// A message of kind "info" with a new id and the time now; not stored.
Msg info_msg(std::string text);
// The same with the core's own words: `english` is what older windows show.
Msg info_msg(std::string english, Said said);
// The first 16 bytes of the text's SHA-256 digest as 32 lower-case hex digits.
std::string short_digest(std::string_view text);

// The user's answer to an open question, or none when the turn was stopped or the question was
// dropped. Looks at the cancel flag every 200 ms; no overall limit.
std::optional<PendingAnswer> wait_for_answer(LiveRun& run, std::future<PendingAnswer>& answer);

}  // namespace velk::code::agent
