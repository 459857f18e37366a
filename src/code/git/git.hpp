#pragma once
// The code window's git panel: every "git_…" method of the code command runs as one generated
// script in the project folder inside the sandbox, as the sandbox user. The core never reads a
// repository itself. Operations that only look (status, log, branches, diffs, remotes, the
// readiness check) run git with the repository's program-running settings switched off, so a
// project's .git/config cannot run programs when the window merely looks at it.
//
//   code::git::GitContext ctx{sandbox, [&] { return vault::read_settings(vault); }};
//   auto status = code::git::run_op(ctx, "git_status", {{"folder", "demo"}});
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velk::settings {
struct AppSettings;
}
namespace velk::code {
class Sandbox;
}

namespace velk::code::git {

using json::Json;
using Result = std::expected<Json, std::string>;

struct GitContext {
  std::shared_ptr<Sandbox> sandbox;
  std::function<settings::AppSettings()> settings;  // a copy per operation
  // Tells the window that a folder's files changed ("code-event" kind "files"); the default sends it.
  std::function<void(const std::string& folder)> files_changed;
  // The folder trust store: the user's word on a repository's hooks for commits and pushes
  // (none: hooks never run, and a commit that has some asks first).
  std::filesystem::path trust_file;
};

// Runs one git method of the code command. Unknown names: "unknown method '<method>'".
Result run_op(const GitContext& context, std::string_view method, const Json& params);

// ---- pure text functions -----------------------------------------------------------------------

// GitHub's host, the only place the user's GitHub key goes.
inline constexpr std::string_view kGithubHost = "github.com";

// The status record of "git status --porcelain=v2 -b" output.
Json parse_status(std::string_view text);
// The snake_case code of a git error text (git_no_repo, git_nothing_to_commit, …), or none.
std::optional<std::string> classify_error(std::string_view text);
// Trimmed, without terminal escapes; the code and a line feed in front when one applies.
std::string error_message(std::string_view raw);
// True for an https address whose host is exactly github.com.
bool is_github_https(std::string_view address);
// The lines that hand the user's GitHub key to git through an inline helper (never through a file
// or a command line); empty without a key or for a remote that is not GitHub over https. The key
// itself is in VELK_GIT_TOKEN, which credential_env gives to the script's environment.
std::string credential_helper(std::string_view token, std::string_view remote);
std::vector<std::pair<std::string, std::string>> credential_env(std::string_view token, std::string_view remote);
// The message with "Co-Authored-By: VELK <…>" appended unless a line already is that trailer.
std::string coauthor_trailer(std::string_view message);

// The "paths" parameter as shell words (texts without ".." only), joined by blanks.
std::string quote_paths(const Json& params);
// ASCII letters, digits and ~ ^ . _ - / only.
bool valid_rev(std::string_view rev);
// Some line of the message, trimmed, is exactly "VELK_MSG".
bool has_msg_marker(std::string_view message);
// The rest of the first line "<key> ...", trimmed; empty when none.
std::string line_value(std::string_view text, std::string_view key);
// The white-space separated numbers (0 for a word that is none).
std::vector<std::int64_t> ahead_behind(std::string_view text);
// {"name", "url"} of each "name\turl" line.
Json remote_list(std::string_view text);

// The lines every script starts with: the project folder, no pager, no prompts, and none of the
// programs the repository's configuration names (code::git_guard_lines).
// The prologue's exit code where a settings file git would read is no plain file (it names the
// file on standard error): the call fails with that text, whatever the method makes of its output.
inline constexpr int kNotAFileExit = 87;
// The lines that exit with kNotAFileExit, naming the file, in a repository's top folder.
std::string not_a_file_lines();
std::string prologue(std::string_view project_path);
// The line that has git read the repository's settings only: none of the sandbox user's own
// (~/.gitconfig, ~/.config/git/config) or the system's, which a task may have written.
inline constexpr std::string_view kRepositorySettingsOnly = "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1\n";

}  // namespace velk::code::git
