#pragma once
// The host workspace folder (where results leave the sandbox) and the uninstaller's location.
#include <filesystem>
#include <optional>

namespace velk::util {

// The folder name of the default workspace inside the user's home folder.
inline constexpr const char* kWorkspaceFolderName = "VELK_Workspace";
// The uninstaller's file name, looked for next to the running program.
inline constexpr const char* kUninstallerName = "uninstall";

// Replaces the process-wide workspace override; none means the default folder is used again.
void set_workspace_override(std::optional<std::filesystem::path> folder);

// $HOME/VELK_Workspace ("./VELK_Workspace" when HOME is unset or empty). Not created.
std::filesystem::path default_workspace_folder();

// The workspace folder in force: the override when set, else the default folder. Created with its
// parents on every call; a creation failure is ignored and the path returned all the same.
std::filesystem::path default_workspace_path();

// The running program's folder (where its resources lie); none when the system does not say.
std::optional<std::filesystem::path> program_folder();
// The uninstaller next to the running program, when it exists as a regular file.
std::optional<std::filesystem::path> uninstaller_path();
// The same check for a given program folder (the running program's folder in uninstaller_path).
std::optional<std::filesystem::path> uninstaller_path_in(const std::filesystem::path& program_folder);

}  // namespace velk::util
