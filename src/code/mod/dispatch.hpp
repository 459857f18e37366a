#pragma once
// The code operation dispatcher behind the command `code_call`: one method name, one parameter
// object, one JSON answer or one error text. Operations of other subsystems (the turn loop, git,
// terminals, MCP servers, heartbeats, model lists, snapshots, hooks, ...) are handed over through
// `Services`; a service that this build does not have answers "Not available yet: <method>.".
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "code/mod/config.hpp"
#include "code/mod/results.hpp"
#include "code/mod/store.hpp"

namespace velk::settings {
struct AppSettings;
}

namespace velk::code {

class Sandbox;

struct Services {
  // Hands one operation, with the parameters the dispatcher has read, to its owner.
  using Forward = std::function<Result(std::string_view method, const Json& params)>;
  Forward turn;       // send, rewind, undo_rewind, fork_session, compact, side_question
  Forward git;        // every "git_…" method, params unchanged
  Forward terminal;   // term_open {path, cols, rows}, term_write {id, data}, term_resize, term_close, term_list
  Forward mcp;        // mcp_status {project}, mcp_restart {project, name}, mcp_stop_all {project}
  Forward heartbeat;  // heartbeats, heartbeat_save, heartbeat_delete, heartbeat_run, heartbeat_assist
  Forward models;     // models, heartbeat_models
  Forward preview;    // open_preview {url}
  Forward process;    // kill_process {id} -> the stop report text
  Forward snapshot;   // snapshot_diff {project, snap, snap_after, path}, snapshot_adopt {from, to},
                      // snapshot_delete {project}
  Forward hooks;      // run_hooks {payload, matchers, target, project}
  Forward agents;     // agents {project} -> the list entries
  // Stages bytes as a pending export named `file_name`; answers the staged file's value form.
  std::function<Result(const std::string& file_name, const std::string& bytes)> stage_export;
};

struct Env {
  CodeStore store;
  std::shared_ptr<Sandbox> sandbox;
  std::function<settings::AppSettings()> settings;
  std::filesystem::path trust_file;
  Services services;
};

// Runs one operation. Unknown methods: "unknown method '<method>'".
Result code_call(std::string_view method, const Json& params, Env& env);

// The exact method names (the "git_" family aside).
const std::vector<std::string_view>& operation_names();

// The operations a caller outside the window (the cloud link) may run: reading sessions and
// files, starting and steering turns. Changes of files, folders, project configuration,
// terminals, git and heartbeats stay with the window.
bool cloud_allowed(std::string_view method);

// The SessionEnd hooks of a deleted session, on a task of its own; refused or undecided hooks of
// an untrusted folder never run.
void start_session_end_hooks(const Env& env, std::string project, std::string session_id);
// The same, run on the caller's thread (for tests).
void run_session_end_hooks(const Env& env, const std::string& project, const std::string& session_id);

}  // namespace velk::code
