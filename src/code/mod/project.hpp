#pragma once
// The project folders under /home/velk/code: their listing for the window, the custom slash
// commands of a project, and the shell lines that set a new folder up (template files, git
// identity).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velk::code {

class CodeStore;
class Sandbox;

// The listing script (four lines, 30 s).
std::string folder_listing_script();
// Folder entries from the script's lines and the session summaries ({folder, updated, ...}),
// newest first.
std::vector<json::Json> parse_folder_listing(std::string_view output, const json::Json& summaries);
// The folders operation.
std::expected<json::Json, std::string> list_folders(Sandbox& sandbox, CodeStore& store);

// The command files of the project, then of the user: {name, file, description} each.
json::Json list_custom_commands(Sandbox& sandbox, std::string_view project);
json::Json parse_command_lines(std::string_view output);

// The starter files of "python", "node" or "web"; empty for any other name.
std::string template_script(std::string_view name);
// The names template_script knows.
const std::vector<std::string_view>& template_names();
// One line that sets git's user name (the trimmed name, "VELK" when empty) and a sandbox-local
// address where the repository has none.
std::string git_identity_script(std::string_view user_name);
// git's inline credential helper (a shell function text): it answers "get" for https://github.com
// alone, with the user name x-access-token and the password from $VELK_GIT_TOKEN at that moment.
std::string_view github_credential_helper();
// Shell lines (POSIX sh) after which no git command of the script runs a program that a
// repository's own configuration names: the file-system monitor and the hooks are off, no pager,
// and every clean/smudge filter, external diff, text conversion, diff driver program and signature
// program that the repository's local configuration (its includes followed) sets is replaced by
// name with a harmless one (none, "cat", "diff -u", the system's gpg). `looking`, for git
// that only looks: its transport helpers (upload-pack, ssh command, proxy, credential helpers)
// are emptied too, and only the usual protocols allowed. Settings given this way outrank every
// configuration file. `git_options` are further "-C <folder>" style prefixes (shell words) whose
// repositories are read too.
// With `record_look` (the turn's first look, its context), the look of the modules folder is
// recorded for later ones, and the script's variable velk_glooks holds the proofs of the looks it
// recorded or reused, for remember_git_looks.
std::string git_guard_lines(const std::vector<std::string>& git_options, bool looking, bool record_look = false);
// Keeps the proofs (words of 64 hex digits) in `printed`: later guard lines that only look use the
// names found by those looks while every folder and settings file they walked is unchanged. At
// most kKeptLooks, the newest.
inline constexpr std::size_t kKeptLooks = 16;
void remember_git_looks(std::string_view printed);
// Every look walks again (for tests).
void forget_git_looks();
// The guard above, then only the GitHub helper above as credential helper: for git calls that
// reach GitHub with the user's key.
std::string git_hardening_line();

}  // namespace velk::code
