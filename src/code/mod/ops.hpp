#pragma once
// Inside the dispatcher: the parameter readers every operation uses and the operation bodies,
// grouped by what they work on (files, sessions, project folders and configuration).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "code/mod/dispatch.hpp"

namespace velk::code::ops {

// A non-empty JSON string, taken unchanged; else "missing parameter '<key>'".
std::expected<std::string, std::string> required(const Json& params, std::string_view key);
// A JSON string, else the empty text.
std::string optional(const Json& params, std::string_view key);
// A JSON boolean, else `fallback`.
bool flag(const Json& params, std::string_view key, bool fallback);
// A JSON integer from 0 to 65535, else `fallback`.
std::uint16_t number(const Json& params, std::string_view key, std::uint16_t fallback);

struct Folder {
  std::string given;  // the parameter as sent (the files event carries it)
  std::string name;   // checked and trimmed
  std::string path;   // "/home/velk/code/<name>"
};
// The required "folder" parameter, checked.
std::expected<Folder, std::string> folder(const Json& params, std::string_view key = "folder");
// A required path parameter resolved inside the project.
std::expected<std::string, std::string> inside(const Json& params, std::string_view key, const std::string& project);

// Hands an operation to a service; "Not available yet: <method>." when the build has none.
Result forward(const Services::Forward& service, std::string_view method, const Json& params);

using Op = Result (*)(const Json& params, Env& env);

// Files (tree, files, read_text, save_text, upload, fs, search, processes, kill_process, commands).
Result tree(const Json& p, Env& env);
Result files(const Json& p, Env& env);
Result read_text(const Json& p, Env& env);
Result save_text(const Json& p, Env& env);
Result upload(const Json& p, Env& env);
Result fs_change(const Json& p, Env& env);
Result search(const Json& p, Env& env);
Result processes(const Json& p, Env& env);
Result kill_process(const Json& p, Env& env);
Result commands(const Json& p, Env& env);

// Sessions and run control.
Result sessions(const Json& p, Env& env);
Result new_session(const Json& p, Env& env);
Result get_session(const Json& p, Env& env);
Result delete_session(const Json& p, Env& env);
Result rename_session(const Json& p, Env& env);
Result set_mode(const Json& p, Env& env);
Result set_model(const Json& p, Env& env);
Result set_effort(const Json& p, Env& env);
Result status(const Json& p, Env& env);
Result send(const Json& p, Env& env);
Result steer(const Json& p, Env& env);
Result side_question(const Json& p, Env& env);
Result cancel(const Json& p, Env& env);
Result respond(const Json& p, Env& env);
Result rewind(const Json& p, Env& env);
Result undo_rewind(const Json& p, Env& env);
Result fork_session(const Json& p, Env& env);
Result compact(const Json& p, Env& env);
Result turn_diff(const Json& p, Env& env);
Result export_session(const Json& p, Env& env);
Result damaged_sessions(const Json& p, Env& env);

// Project folders, memory, agents and configuration.
Result folders(const Json& p, Env& env);
Result clone(const Json& p, Env& env);
Result create_folder(const Json& p, Env& env);
Result rename_folder(const Json& p, Env& env);
Result delete_folder(const Json& p, Env& env);
Result export_folder(const Json& p, Env& env);
// Stages one file of the folder for the workspace as "<folder>/<path>".
Result export_file(const Json& p, Env& env);
Result memory(const Json& p, Env& env);
Result save_memory(const Json& p, Env& env);
Result agents(const Json& p, Env& env);
Result agent_save(const Json& p, Env& env);
Result agent_delete(const Json& p, Env& env);
Result mcp_list(const Json& p, Env& env);
Result mcp_save(const Json& p, Env& env);
Result mcp_remove(const Json& p, Env& env);
Result mcp_toggle(const Json& p, Env& env);
Result mcp_restart(const Json& p, Env& env);
Result verify_init(const Json& p, Env& env);
Result verify_save(const Json& p, Env& env);

// Forwarded whole (terminals, preview, models, heartbeats).
Result term_open(const Json& p, Env& env);
Result term_write(const Json& p, Env& env);
Result term_resize(const Json& p, Env& env);
Result term_close(const Json& p, Env& env);
Result term_list(const Json& p, Env& env);
Result open_preview(const Json& p, Env& env);
Result models(const Json& p, Env& env);
Result heartbeat_models(const Json& p, Env& env);
Result heartbeats(const Json& p, Env& env);
Result heartbeat_save(const Json& p, Env& env);
Result heartbeat_delete(const Json& p, Env& env);
Result heartbeat_run(const Json& p, Env& env);
Result heartbeat_assist(const Json& p, Env& env);

// The clone address and its credentials, exposed for their tests.
struct CloneSource {
  std::string url;     // trimmed
  std::string name;    // the folder name taken from the address
  bool github = false; // an https address on github.com (the only place the user's token goes)
};
std::expected<CloneSource, std::string> clone_source(std::string_view url);
// The lines in front of git clone: no prompts, no repository hooks, the https, http, ssh and local
// transports only, and a credential helper that answers with $VELK_GIT_TOKEN for github.com alone.
std::string clone_setup_lines();

}  // namespace velk::code::ops
