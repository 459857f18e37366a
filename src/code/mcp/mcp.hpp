#pragma once
// MCP servers for agents: the configuration files of a project and of the sandbox user, sessions
// over a server's standard streams inside the sandbox or over Streamable HTTP, the registry that
// keeps one handle per configured server of a folder, and the tool calls and tool texts agents use.
//
//   McpContext ctx{sandbox, trust_file};
//   auto handles = mcp::ensure_servers({}, registry, ctx, "/home/velk/code/demo");
//   for (auto& h : handles) for (auto& t : mcp::server_tools(*h)) prompt += mcp::tool_line(t);
//   auto result = mcp::call_tool(handles[0], "search", {{"query", "x"}});  // (text, success) or error
//
// Protocol: JSON-RPC 2.0; the handshake offers the newest version we speak and the session keeps
// the one the server answers, or ends when that is one we do not speak. Every message we write is
// compact JSON with its members in ascending order of names.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code/mcp/start_waits.hpp"
#include "json/json.hpp"

namespace velk::code {
class Sandbox;
struct ProjectConfig;
}  // namespace velk::code

namespace velk::code::mcp {

using json::Json;

// The protocol versions spoken, newest first; the handshake offers the first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kProtocolVersion = kProtocolVersions[0];
bool speaks_version(std::string_view version);
// The sandbox user's code folder: mcp.json, pid files in mcp/.
inline constexpr std::string_view kCodeHome = "/home/velk/.velk-code";
// The chat agent's folder.
inline constexpr std::string_view kWorkspaceFolder = "/home/velk/workspace";
// Where a server that several folders share (the user's own, the system's own) runs: the sandbox
// user's home.
inline constexpr std::string_view kSharedFolder = "/home/velk";

// ---- configuration ---------------------------------------------------------------------------

// One configured server. A non-empty argv means standard input/output, else HTTP at `url`.
struct McpServer {
  std::string name;
  std::vector<std::string> argv;
  std::string url;
  std::string source;  // ".mcp.json", "opencode.jsonc", a full path, or "VELK" for the system's own
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> headers;
  bool operator==(const McpServer&) const = default;
};

using Variables = std::map<std::string, std::string>;

// One file's entries, not yet expanded: "mcpServers", then "servers", then "mcp", each by name.
// Comments (// and /* */) are removed outside strings first; invalid JSON gives nothing.
std::vector<McpServer> parse_config(std::string_view text, std::string_view source);
// Why a file's text cannot be read as servers at all (not JSON, or no object); none for a text
// that can (an empty one included). Such a file says nothing about which servers it lists.
std::optional<std::string> config_damage(std::string_view text);
// ${NAME} and ${NAME:-default} replaced once, left to right; unset or empty NAME takes the default.
std::string expand_env(std::string_view text, const Variables& vars);
// argv words and env values expanded; url and header values only when `expand_address` (a
// project's own file may not pull the sandbox user's variables into an address it chose).
McpServer expand_server(McpServer server, const Variables& vars, bool expand_address = true);
// A JSON object as texts: strings unchanged, any other value as its compact JSON text.
std::map<std::string, std::string> string_map(const Json& value);
// Reads the files on the host where it holds them (the login environment, through the sandbox
// and kept while the profile stays the same, only when a file names a variable), else the files
// and the login environment in one script (15 s); entries by name, a later file winning. Never
// fails; `ran` (when given) tells whether the files were read at all. Files inside `project` are
// the project's own.
std::vector<McpServer> read_config_files(Sandbox& sandbox, std::string_view project,
                                         const std::vector<std::string>& paths, bool* ran = nullptr);
// The project's server files: .mcp.json, .velk/mcp.json, opencode.json, opencode.jsonc.
std::vector<std::string> project_mcp_files(std::string_view project);
// The project's servers from those files.
std::vector<McpServer> config_paths(Sandbox& sandbox, std::string_view project, bool* ran = nullptr);
// The user's file path: "/home/velk/.velk-code/mcp.json".
std::string user_config_path();

// The window's commands for the user's own file.
std::string user_mcp_read(Sandbox& sandbox);
std::expected<void, std::string> user_mcp_save(Sandbox& sandbox, std::string_view text);

// The folder-trust key of a server: "mcp:<name>:" and 24 hex digits over argv, env, url, headers.
std::string trust_key(const McpServer& server);

// ---- sessions --------------------------------------------------------------------------------

struct McpTool {
  std::string name;
  std::string description;
  Json input_schema;  // null when the server gave none
  bool read_only = false;
  bool operator==(const McpTool&) const = default;
};

struct McpSession;  // one open connection (stdio or HTTP); shared by requests and the handle

// Time limits; tests shorten them.
struct Options {
  std::chrono::milliseconds initialize{60'000};
  std::chrono::milliseconds list_tools{60'000};
  std::chrono::milliseconds call{300'000};
  std::chrono::milliseconds notify{20'000};
  std::uint32_t config_read_secs = 15;
  std::uint32_t stop_secs = 10;
  // The pause before a load starts an HTTP server in "error" again: the first, doubled after each
  // start that failed again, up to the longest.
  std::chrono::milliseconds retry_first{5'000};
  std::chrono::milliseconds retry_longest{300'000};
  // How long an agent's call waits for a server whose start is under way.
  std::chrono::milliseconds call_wait{20'000};
};
void set_options(Options options);
Options options();

// The folders a server is told about ("roots/list"): where the agents that use it work.
struct Roots {
  std::mutex mutex;
  std::vector<std::string> folders;
};

// One configured server: a project's own server of its folder, or a shared one (the user's own,
// the system's own) that every folder using it reaches through the same handle and process.
struct McpHandle {
  McpHandle(McpServer entry, std::string folder, std::shared_ptr<Sandbox> sandbox, bool shared = false);
  const McpServer entry;
  const std::string folder;  // the server's working folder
  const std::shared_ptr<Sandbox> sandbox;  // where the server runs, or whence curl speaks to it
  const bool shared;
  const std::shared_ptr<Roots> roots;  // its own folder; a shared server's users, kept by the registry

  mutable std::shared_mutex status_lock;
  std::string state = "starting";  // "starting", "ready" or "error"
  std::string error;
  mutable std::shared_mutex tools_lock;
  std::vector<McpTool> tools;
  mutable std::shared_mutex session_lock;
  std::shared_ptr<McpSession> session;
  std::atomic<std::uint64_t> next_id{1};

  // One start at a time; a load's start runs beside its caller, others wait for it.
  std::mutex start_lock;
  std::condition_variable_any start_ended;  // waited for with a caller's stop
  bool start_running = false;
  std::uint32_t failed_starts = 0;                  // one after the other, since the last success
  std::chrono::steady_clock::time_point retry_at;  // not tried again before
};
using HandlePtr = std::shared_ptr<McpHandle>;

// Opens a new session, runs the handshake and reads the tool list (at most 10 pages).
std::expected<void, std::string> connect_server(const HandlePtr& handle);
// The version the session's handshake agreed on ("" before it answered).
std::string session_version(McpSession& session);
// One request on a session; the answer's "result" (null when absent) or an error text. A stop or
// the time limit tells the server with "notifications/cancelled" for this request. An HTTP session
// the server no longer knows (404) is initialised again and the request sent once more.
std::expected<Json, std::string> request(McpHandle& handle, const std::shared_ptr<McpSession>& session,
                                         std::string_view method, const Json& params,
                                         std::chrono::milliseconds limit, std::stop_token stop = {});
// The error text of a request ended by a stop.
inline constexpr std::string_view kStoppedText = "stopped before the server answered";
// A server's failure that this module wrote, as the window's key and values ({"key", "args"}),
// for the window to say in the user's language; null for any other text (a server's own words).
Json error_said(std::string_view error);
// Reads the tool list again (at most 10 pages) and replaces the handle's; the server said it
// changed ("notifications/tools/list_changed").
std::expected<void, std::string> refresh_tools(McpHandle& handle, const std::shared_ptr<McpSession>& session);

// ---- Streamable HTTP -------------------------------------------------------------------------

struct CurlAnswer {
  std::uint16_t status = 0;
  std::string content_type;
  std::optional<std::string> session_id;
  std::string body;
};
// The sandbox script that posts one message with curl. Headers travel in a file made inside the
// script, never on curl's command line. `version` (the agreed protocol version) is left out while
// empty. With a `kill_file`, the script writes its process group there first, so a stop can end it.
std::string curl_script(std::string_view url, const std::optional<std::string>& session_id,
                        const std::map<std::string, std::string>& headers, const Json& message, std::uint32_t seconds,
                        std::string_view version = kProtocolVersion, std::string_view kill_file = {});
std::expected<CurlAnswer, std::string> parse_curl_output(std::string_view output);
// "Name: value" with line breaks removed from the value; none for a name outside [A-Za-z0-9_-]+.
std::optional<std::string> header_line(std::string_view name, std::string_view value);
// A failed exchange: the text, and the HTTP status when the server answered with one.
struct HttpFailure {
  std::string text;
  int status = 0;
  bool timed_out = false;  // the time limit ended the exchange
  bool stopped = false;    // the stop token did
};
// One message; the answer, none (a notification, an empty body), or the failure. Other messages
// of an event stream are looked at: a changed tool list is noted in the session. A stop ends the
// wait at once (the exchange is abandoned).
std::expected<std::optional<Json>, HttpFailure> http_post(const McpServer& entry, McpSession& session,
                                                          const Json& message, std::chrono::milliseconds limit,
                                                          std::stop_token stop = {});

// ---- registry --------------------------------------------------------------------------------

// Folder path → its handles; a shared server's handle stands in every folder that uses it. Copies
// share the same map.
class McpRegistry {
 public:
  McpRegistry();
  struct Shared;
  std::shared_ptr<Shared> shared;
};
// The program's one registry, made on first use and kept for the process: the chat agent's
// workspace and the code sessions' folders, so that each configured server runs once.
McpRegistry& registry();

// What a load of a folder reads besides the sandbox.
struct McpContext {
  std::shared_ptr<Sandbox> sandbox;
  std::filesystem::path trust_file;  // trusted.json of the code folder: the user's decisions
};

// Loads the folder's configuration: user entries, allowed project entries, then `extra` (source
// "VELK"); keeps unchanged handles (a shared one found under any folder), starts new ones beside
// the caller, never waiting for them, tries servers in "error" again in the background once their
// pause has passed, and stops the ones no folder uses any more in the background. The answer's
// handles not yet ready say "starting" (or their error). Never fails.
std::vector<HandlePtr> ensure_servers(const std::vector<McpServer>& extra, McpRegistry& registry,
                                      const McpContext& context, std::string_view folder);
// What an agent naming the server meets: a start under way (or one begun now for a server not
// started yet) is waited for at most `limit`; a server known to be down is never waited for (it is
// tried again in the background once its pause has passed, and stays "error" until it answers).
// The state then.
// While it waits, the window is told which server a turn waits for: "mcp-event" {"kind": "waiting",
// "server": name, "waiting": true}, then the same with false.
// A stop ends the wait at once.
std::string await_ready(const HandlePtr& handle, std::chrono::steady_clock::time_point until, std::stop_token stop = {});
std::string await_ready(const HandlePtr& handle, std::chrono::milliseconds limit, std::stop_token stop = {});

// Starts the handle again, after a start that runs now has ended.
void start_server(const HandlePtr& handle);
void stop_server(const HandlePtr& handle);
// Stops the servers that serve only this folder (before it is renamed or deleted); its list and
// the handles' states stay.
void stop_all(McpRegistry& registry, std::string_view folder);
std::vector<HandlePtr> folder_servers(McpRegistry& registry, std::string_view folder);
// After the user's own file was saved: the servers of it that are gone from it leave every
// folder's list and end (in the background), whether or not a turn uses them now.
void let_go_of_removed(McpRegistry& registry, Sandbox& sandbox);
// However a folder's server files or the user's own file change (the window, an editor, a task's
// own command), a server no longer listed ends within a moment, whether or not a turn uses it; one
// still listed runs on. A file that cannot be read ends nothing: the log and the window are told
// ("mcp-event" {"kind": "damaged", "file": path, "error": why}); once it reads again or is gone,
// that is told too ("mcp-event" {"kind": "readable", "file": path}). Loads start the watch; it
// looks at the files' stamps only where the host holds the sandbox's folder.
inline constexpr std::chrono::milliseconds kFileLook{200};
// The files told as damaged that have not read again since: [{"file", "error"}], by path.
Json damaged_files(McpRegistry& registry);
// "Unknown MCP server." (localized) when the folder has no such server.
std::expected<void, std::string> restart_server(McpRegistry& registry, std::string_view folder, std::string_view name);
std::pair<std::string, std::string> server_status(const McpHandle& handle);
std::vector<McpTool> server_tools(const McpHandle& handle);
// The window's list: handles, then project servers that are "off", "refused" by the user, or
// "waiting" for trust.
Json servers_status(McpRegistry& registry, const McpContext& context, std::string_view folder);
// A project's server runs only when the user trusts it (its key among the folder's approved keys,
// or a folder the user created) and neither the user nor the project switched it off.
bool project_server_allowed(const McpContext& context, std::string_view folder, const ProjectConfig& config,
                            const McpServer& entry);

// ---- tools for agents ------------------------------------------------------------------------

struct CallResult {
  std::string text;
  bool success = true;  // false when the server marked its result as an error
};
// Waits for a server still starting (await_ready until `wait_until`, by default the call wait from
// now), never for one known to be down, whose error it answers at once; repeats once after a
// restart when the server ended. A stop ends the wait or the call with kStoppedText (telling the
// server of a call it holds).
std::expected<CallResult, std::string> call_tool(const HandlePtr& handle, std::string_view tool, const Json& arguments,
                                                 std::stop_token stop = {},
                                                 std::optional<std::chrono::steady_clock::time_point> wait_until = {});
// What a call to a server not ready is told: "<name>: still starting after 20 s; try again in a
// moment" (the call wait), or "<name>: not connected" with its last error.
std::string unready_text(const McpHandle& handle, std::string_view state);
// The result of "tools/call" as text.
CallResult render_result(const Json& result);
// "name — first sentence" (at most 90 characters of description).
std::string tool_line(const McpTool& tool);
// The tools of one server for an agent that named the server alone: "- server.line" per tool,
// " (read-only)" where the server says so; a server without tools says so.
std::string server_tool_list(std::string_view server, const std::vector<McpTool>& tools);

// The parameter step both agents take before a tool runs, where their prompt lists the tools by
// name only (from kManyTools tools in all): the first call of a tool the server lists, whose
// parameters the agent has not been shown, is answered with them and does not run. That answer is
// no failure: the same call, repeated, runs. `first_sight` records the tool as shown and says
// whether it was not shown before; `detail` gives its parameters. None: the call runs now.
inline constexpr std::size_t kManyTools = 15;
inline constexpr std::string_view kNotRunYet =
    "Not run yet \u2013 here are the parameters of this tool. Call it again with fitting arguments.";
std::optional<std::string> parameter_step(std::size_t tool_count, bool tool_listed, const std::function<bool()>& first_sight,
                                          const std::function<std::string()>& detail);
// "name(a: string, b*: integer) — description" (220 characters of description).
std::string tool_signature(const McpTool& tool);
// "server.signature (read-only)\nparameters (JSON schema):\n<schema, at most 6000 bytes>".
std::string tool_detail(std::string_view server, const McpTool& tool);

}  // namespace velk::code::mcp
