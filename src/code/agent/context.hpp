#pragma once
// What one turn of the code agent shares with everything it calls (the tool runner, the executor,
// sub-agents, the permission gate, the checks, the hooks): the application handles, the project's
// configuration as far as the user trusts it, and the per-turn state behind small locks.
//
// The neighbours the turn reaches (hooks, MCP servers, sub-agent definitions, snapshots, verify
// recipes, the tool-call runner, the team planner) come in through `Services`. A service this build
// lacks is empty; every caller then takes the documented "missing" answer (no hook ran, no server,
// no snapshot, the tool runner is not available) and never pretends the work was done.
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
#include <string>
#include <string_view>
#include <vector>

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

// The merged answer of one hook event's commands.
struct HookAnswer {
  enum class Decision { none, allow, ask, deny };
  Decision decision = Decision::none;
  std::string reason;  // ask and deny
  std::string additional_context;
  std::string system_message;
  std::optional<std::string> stop_reason;
  std::optional<Json> updated_input;
};

// One sub-agent definition.
struct SubagentDef {
  std::string name;
  std::string description;
  std::string source;                              // "builtin", "user", "project"
  std::optional<std::vector<std::string>> tools;   // none: every tool
  std::string model;
  std::string prompt;
};

// One tool of an MCP server.
struct McpTool {
  std::string name;
  std::string description;
  Json input_schema;
  bool read_only = false;  // annotations.readOnlyHint
};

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
  std::function<std::vector<McpTool>()> tools;
  // The result content as text and whether the server reported success, or an error text.
  std::function<std::expected<std::pair<std::string, bool>, std::string>(const std::string& tool, const Json& args)> call;
};

// The outcome of one verify recipe.
struct RecipeResult {
  std::string name;
  bool ok = false;
  std::string detail;  // what the recipe printed or why it failed
};

// What the tool-call runner answers for one call.
struct CallResult {
  std::string block;  // the result block for the model
  bool stop = false;  // the turn ends after this call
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
  // The project's own MCP servers (from its configuration files).
  std::function<std::vector<McpServerConfig>(std::string_view project)> mcp_config;
  // Starts or connects the user's servers and those of the project's servers named in `admitted`
  // (the ones the user trusts); gives the servers of the turn.
  std::function<std::vector<McpServer>(std::string_view project, const ProjectConfig& config,
                                        const std::set<std::string>& admitted)>
      ensure_mcp;
  // The sub-agent definitions: the built-in ones followed by those of the agents folders.
  std::function<std::expected<std::vector<SubagentDef>, std::string>(std::string_view project)> load_agents;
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
  // The tool-call runner: one call through hooks, the gate and the executor.
  std::function<CallResult(TurnContext& ctx, const tools::ToolCall& call, const std::string& model)> run_tool_call;
  // Orders team parts into waves by their needs, or says why it cannot.
  std::function<std::expected<std::vector<std::vector<std::size_t>>, std::string>(const std::vector<TeamPart>& parts)>
      plan_team;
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

struct TurnContext {
  TurnContext(AgentEnv env, std::string session_id, std::string project, std::shared_ptr<LiveRun> run,
              std::optional<tools::ModelChoice> fixed_model);
  TurnContext(const TurnContext&) = delete;
  TurnContext& operator=(const TurnContext&) = delete;

  AgentEnv env;
  std::string session_id;
  std::string project;  // "/home/velk/code/<folder>"
  std::shared_ptr<LiveRun> run;
  std::optional<tools::ModelChoice> fixed_model;

  // Set by the turn before the first step; reduced by folder trust.
  ProjectConfig config;
  std::vector<SubagentDef> agents;
  std::vector<McpServer> mcp_servers;
  std::string checkpoint_id;
  bool has_snapshot = false;
  std::string start_snapshot;

  // The allow rules (the session's joined with the project's trusted ones).
  std::mutex allow_lock;
  std::vector<std::string> allow;

  // Sandbox paths the tools changed since the last check.
  std::mutex edited_lock;
  std::vector<std::string> edited_files;

  // A picture a tool left for the model (base64 PNG), taken after each reply's calls.
  std::mutex picture_lock;
  std::optional<std::string> pending_picture;

  // MCP tools the model has seen in full ("server.tool").
  std::mutex shown_lock;
  std::set<std::string> shown_tools;

  // The loop guard: the newest call keys (at most 30) and the refusals of this turn.
  std::mutex loop_lock;
  std::vector<std::string> loop_keys;
  std::atomic<std::uint32_t> refusals{0};

  // Tool calls (other than "todos") that went through the runner, and those since the task list
  // was last updated.
  std::atomic<std::uint32_t> tool_calls{0};
  std::atomic<std::uint32_t> calls_since_todos{0};

  // The route: the current decision, the models that answered, escalations, advisor use.
  std::mutex route_lock;
  router::RouteDecision route;
  std::vector<std::string> models_used;
  std::uint32_t escalations = 0;
  std::uint32_t advisor_count = 0;
  std::optional<std::string> last_advised_model;

  std::mutex guard_lock;
  TurnGuards guards;

  // The system prompt and the permission mode it was built for.
  std::mutex prompt_lock;
  std::optional<std::pair<std::string, std::shared_ptr<const CodePrompt>>> prompt_cache;

  // Team parts' messages, by recipient.
  std::mutex mailbox_lock;
  std::map<std::string, std::vector<std::string>> mailbox;

  // Copies taken under the locks.
  router::RouteDecision route_copy();
  std::vector<std::string> allow_copy();
  bool cancelled() const { return run && run->cancel.load(); }
  // The current model and its route code (the fixed one, else the decision's).
  std::pair<std::string, std::uint8_t> current_model();
};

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
// The first 16 bytes of the text's SHA-256 digest as 32 lower-case hex digits.
std::string short_digest(std::string_view text);

// The user's answer to an open question, or none when the turn was stopped or the question was
// dropped. Looks at the cancel flag every 200 ms; no overall limit.
std::optional<PendingAnswer> wait_for_answer(LiveRun& run, std::future<PendingAnswer>& answer);

}  // namespace velk::code::agent
