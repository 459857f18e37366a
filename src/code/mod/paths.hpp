#pragma once
// Names and places of code projects in the sandbox: the folder-name check, the project path, and
// paths resolved inside a project. Text only; nothing here looks at the sandbox.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code {

struct CodeSession;

// The folder that holds one folder per project.
inline constexpr std::string_view kCodeRoot = "/home/velk/code";
// The user-wide configuration folder (VELK.md, mcp.json, agents, commands).
inline constexpr std::string_view kUserConfigDir = "/home/velk/.velk-code";

// Trims the name and accepts 1 to 80 bytes that do not begin with "." and hold only letters and
// digits (any script), "-", "_", "." and blanks. Error: "Invalid folder name (…)." localized.
std::expected<std::string, std::string> valid_folder_name(std::string_view name);

// "/home/velk/code/<checked name>", or the folder-name check's error.
std::expected<std::string, std::string> project_path(std::string_view folder);

// The project path of a session's folder; none without a session or for a refused name.
std::optional<std::string> sandbox_code_path(const CodeSession* session);

// A path as written, resolved inside the project folder `project` (no trailing "/"): quotes and
// backquotes around it dropped, relative paths joined to the project, "./" removed at the start;
// absolute paths elsewhere and any ".." piece are refused with "Only paths inside the folder."
// (localized). Links are not followed.
std::expected<std::string, std::string> resolve_in_folder(std::string_view project, std::string_view path);

// A path in the sandbox user's home in absolute form: quotes around it dropped, "~" and relative
// paths made absolute under /home/velk, trailing "/" removed; none for a ".." piece or a path
// outside /home/velk.
std::optional<std::string> normalize_path(std::string_view path);

// True when the path, normalised, equals or lies below one of the list's normalised paths.
bool path_in_list(std::string_view path, const std::vector<std::string>& list);

// A team member's canonical name: "coordinator" for coordinator, koordinator and main;
// "helper-N" for helper/helfer followed by "-" or a blank and N from 1 to 99; none otherwise.
std::optional<std::string> canonical_role(std::string_view name);

// ASCII letters, digits, "-" and "_" only, and not empty.
bool is_plain_name(std::string_view name);

// Every line feed and carriage return made a blank, then trimmed.
std::string one_line(std::string_view text);

}  // namespace velk::code
