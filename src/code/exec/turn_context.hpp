#pragma once
// What one turn of the code agent hands to everything it calls: the tool-call runner, the
// executor and its tools, the sub-agents. The turn loop builds one per turn (and per compaction);
// every task of the turn shares it. Neighbours that live in other modules (the permission gate,
// the project's hooks, the MCP servers, the web, the sandbox desktop, the model calls) come in as
// function objects; one left empty answers with the "not available" texts of its tool, never with
// a made-up success.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "code/mcp/start_waits.hpp"
#include "code/mod/records.hpp"
#include "code/mod/store.hpp"
#include "code/tools/text_helpers.hpp"
#include "code/tools/tool_call.hpp"
#include "llm_client/client.hpp"
#include "router/decision.hpp"
#include "settings/app_settings.hpp"

namespace velk::code {
class Sandbox;
}

namespace velk::code::exec {

using tools::ToolCall;

// ---- the permission gate ---------------------------------------------------------------------

struct TurnContext;

// What the gate adds once an allowed call ran: a note for the model, whether the call counts as
// failed, whether the turn ends after it.
struct GateFollowUp {
  std::string note;
  bool failed = false;
  bool stop = false;
};

struct GateVerdict {
  enum class Kind { allow, stopped, deny };
  Kind kind = Kind::allow;
  std::string text;   // deny: what the model is told (may be empty)
  bool stop = false;  // deny: the turn ends after this call
  // allow: runs right after the call (the gate's look at what the call changed; may ask the user
  // on the call's message).
  std::function<GateFollowUp(TurnContext& ctx, Msg& msg)> after;
  // allow: where the call runs: `run` is called inside it (a container of its own); none: where
  // the turn's calls run.
  std::function<void(const std::function<void()>& run)> around;
  // allow: a call asked for in the background runs in the foreground instead.
  bool foreground = false;
  // deny: the refusal in the window's words, when the gate wrote it.
  std::optional<Said> said;
  static GateVerdict allow() { return {}; }
  static GateVerdict stopped() { return {Kind::stopped, {}, true, {}, {}, false, std::nullopt}; }
  static GateVerdict deny(std::string text, bool stop) { return {Kind::deny, std::move(text), stop, {}, {}, false, std::nullopt}; }
};

// Applies the project's rules, plan mode, the session's mode and the autonomy setting to one call
// and may ask the user (the message is the call's tool message; the gate stores it as "pending"
// while it asks). Reads outside the project folder come here like every other call.
using PermissionGate = std::function<GateVerdict(TurnContext& ctx, const ToolCall& call, Msg& msg)>;

// ---- the project's hooks ---------------------------------------------------------------------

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

struct HookAccess {
  // Whether the project has (trusted) matchers for the event: "PreToolUse", "PostToolUse",
  // "Notification", "SubagentStop". Empty: no hooks at all.
  std::function<bool(std::string_view event)> has;
  // Runs the event's matching commands in the project folder with the payload on standard input.
  std::function<HookAnswer(std::string_view event, const Json& payload, std::string_view subject)> run;
  // The call as the hook protocol names it (Read, Edit, Bash, mcp__server__tool, ...).
  std::function<std::string(const ToolCall& call)> tool_name;
  // The call's hook inputs: one per file for a patch, else one.
  std::function<std::vector<Json>(const ToolCall& call, std::string_view project)> inputs;
  // The call with a hook's updated input put back in the call's own form.
  std::function<ToolCall(const ToolCall& call, const Json& updated, std::string_view project)> apply_updated_input;

  bool active(std::string_view event) const { return has && run && has(event); }
};

// ---- MCP servers -----------------------------------------------------------------------------

struct McpToolInfo {
  std::string name;
  std::string description;
  Json input_schema;
  bool read_only = false;
};
struct McpCallOutcome {
  std::string text;
  bool ok = true;  // the server did not report an error
};
struct McpAccess {
  // The names of the turn's servers, in configuration order, as `current` last found them.
  std::function<std::vector<std::string>()> servers;
  // A server's tools as they are now (none while it starts); never waits.
  std::function<std::vector<McpToolInfo>(std::string_view server)> tools;
  // A server's state now: "ready", "starting" or "error".
  std::function<std::string(std::string_view server)> state;
  // Waits for the named server's start under way (never for another server) until `until` at
  // most; a stop ends the wait.
  std::function<void(std::string_view server, std::chrono::steady_clock::time_point until, std::stop_token stop)>
      settle;
  // The folder's configuration read again as it is now: whether the server is among the turn's
  // servers then. One added while the turn runs joins; one removed leaves, its process ended.
  std::function<bool(std::string_view server)> current;
  // One tool's signature and parameters as text.
  std::function<std::string(std::string_view server, const McpToolInfo& tool)> detail;
  // "tools/call"; abandoned when `stop` is requested. A start under way is waited for until
  // `wait_until` at most (the end of the turn's wait for that server).
  std::function<std::expected<McpCallOutcome, std::string>(std::string_view server, std::string_view tool,
                                                           const Json& arguments, std::stop_token stop,
                                                           std::chrono::steady_clock::time_point wait_until)>
      call;
};

// ---- the web and the sandbox desktop ---------------------------------------------------------

struct FetchedText {
  std::string address;  // the page's final address
  std::string text;     // the page as plain text
};
struct FetchRedirect {
  std::string address;
  std::string target;
};
// A page, a redirect to another host (reported, not followed), or the failure text.
using FetchOutcome = std::variant<FetchedText, FetchRedirect, std::string>;

struct WebAccess {
  // Fetches an address inside the sandbox (curl as the sandbox user, no automatic redirects to
  // other hosts) and turns the body into text.
  std::function<FetchOutcome(std::string_view address)> fetch;
  // A cheaper model answers a question from a page: the answer + "\n\n(from …, read by …)".
  std::function<std::expected<std::string, std::string>(std::string_view address, std::string_view page_text,
                                                        std::string_view question)>
      answer;
  // Plain text of HTML (scripts and styles dropped, tags removed, six entities decoded).
  std::function<std::string(std::string_view html)> html_to_text;
  // User text as an address (the search page for words without a dot).
  std::function<std::string(std::string_view text)> normalize_url;
};

struct DesktopAccess {
  // Opens the address in the sandbox browser; the page snapshot as text (page text at most 4000
  // characters), or the error text.
  std::function<std::expected<std::string, std::string>(std::string_view address)> navigate;
  // A screenshot as base64 PNG, none when none came in time.
  std::function<std::optional<std::string>()> capture;
};

// ---- shells and models -----------------------------------------------------------------------

// The outcome of one foreground command.
struct ShellRun {
  int code = 0;
  std::string out;  // the output lines (standard output and error merged by the script), ~64 KiB
  std::string err;  // the shell's own error output, or the time-out or start failure text
  bool timed_out = false;
  bool stopped = false;  // the stop flag was seen; nothing else is meaningful then
};
// Runs a script with "/bin/sh -s" in the sandbox as the user velk: at most `limit`, each output
// line handed to `on_line` as it comes, ended within 150 ms of `stop` turning true.
using ShellRunner = std::function<ShellRun(std::string_view script, std::chrono::seconds limit,
                                           const std::function<void(std::string_view line)>& on_line,
                                           const std::atomic<bool>& stop)>;

// A sub-agent definition (built-ins first, then the project's and the user's).
struct AgentDef {
  std::string name;
  std::string prompt;
  std::string model;                                // empty, opus, sonnet, haiku, inherit or a model choice
  std::optional<std::vector<std::string>> tools;    // none: every tool; bash_ro: read-only shell lines
  std::string description;
  std::string source{};  // "builtin", "user" or "project"
};

// The routing state of the turn, shared with the turn loop's escalation.
struct RouteState {
  std::mutex lock;
  router::RouteDecision decision;
  std::vector<std::string> tried;
  std::uint32_t escalations = 0;
};

// ---- the context -----------------------------------------------------------------------------

struct TurnContext {
  TurnContext(CodeStore store, std::shared_ptr<Sandbox> sandbox, std::shared_ptr<LiveRun> live, std::string session_id,
              std::string project);
  TurnContext(const TurnContext&) = delete;
  TurnContext& operator=(const TurnContext&) = delete;

  // Shared handles (copies share their state).
  CodeStore store;
  std::shared_ptr<Sandbox> sandbox;
  std::shared_ptr<LiveRun> live;
  std::string session_id;
  std::string project;  // the project folder's absolute path in the sandbox

  // Settings copies on demand (autonomy, swarm_enabled, subagent_model).
  std::function<settings::AppSettings()> settings;
  // Model access of sub-agents; the session's own model when it names one.
  std::optional<llm_client::ModelClient> model_client;
  std::optional<tools::ModelChoice> fixed_model;
  std::shared_ptr<RouteState> route = std::make_shared<RouteState>();
  // Whether the turn's current model can see pictures.
  std::function<bool()> model_sees_pictures;

  // Neighbours.
  PermissionGate permission_gate;
  HookAccess hooks;
  McpAccess mcp;
  WebAccess web;
  DesktopAccess desktop;
  ShellRunner shell;  // empty: the sandbox's own (exec::sandbox_shell_runner)
  // The turn loop's checks after a sub-agent's step: notes for the model.
  std::function<std::vector<std::string>(TurnContext& ctx)> check_changes;

  // Per turn, set by the turn loop before it runs calls.
  std::vector<AgentDef> agents;
  std::vector<std::string> rules;  // permission rule texts ("read:secret/**", ...)
  std::string after_edit_hook;
  std::string checkpoint_id;
  bool has_snapshot = false;

  // Filled by the tools.
  std::mutex edited_lock;
  std::vector<std::string> edited_files;
  std::mutex picture_lock;
  std::optional<std::string> pending_picture;  // base64 PNG for the next message
  std::mutex shown_lock;
  std::set<std::string> shown_tools;  // "server.tool"
  code::mcp::StartWaits mcp_waits;    // how long the turn still waits for each server's start
  std::mutex guard_lock;
  std::vector<std::string> guard_history;  // at most 30 call keys, oldest first
  std::atomic<std::uint32_t> refusals{0};
  std::atomic<std::uint32_t> calls_since_todos{0};
  std::mutex mailbox_lock;
  std::map<std::string, std::vector<std::string>> mailbox;  // recipient -> texts
  std::atomic<std::uint64_t> untrusted_ids{0};

  // Helpers over the fields above.
  bool stop_requested() const;
  // The run's stop, requested with its cancel flag (none without a live run).
  std::stop_token stop_token() const;
  std::optional<std::string> take_picture();
  void set_picture(std::string base64_png);
  std::vector<std::string> take_edited_files();
};

}  // namespace velk::code::exec
