#pragma once
// The checks and files around the host workspace folder that the settings application needs: the
// validation of a folder the user chose, and the file of paths left for the uninstaller.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/known_folders.hpp"

namespace velk::core {

// Validates a workspace folder chosen by the user and creates it; the folder to use, or the
// user's error text. Trims blanks and outer double quotes; refuses relative paths, "/" (no
// parent), the user's profile and its standard folders themselves, and anything inside the data
// folder or the folders named by SystemRoot, ProgramFiles, ProgramFiles(x86) and ProgramData.
std::expected<std::filesystem::path, std::string> check_workspace_folder(
    std::string_view text, const platform::EnvLookup& env = platform::process_env());

// Paths compared component by component: "\" and "/" both separate, repeated and trailing
// separators do not count, letter case does.
bool same_path(std::string_view a, std::string_view b);

// The bytes of uninstall-paths.ini: UTF-16 little-endian with a byte-order mark, CR LF lines.
std::string format_uninstall_paths(const std::filesystem::path& memory_root,
                                   const std::filesystem::path& workspace,
                                   const std::vector<std::filesystem::path>& project_vaults);

// Writes uninstall-paths.ini in `data_dir` with the workspace folder in force; a failure is one
// log line.
void write_uninstall_paths(const std::filesystem::path& data_dir, const std::filesystem::path& memory_root,
                           const std::vector<std::filesystem::path>& project_vaults);

}  // namespace velk::core
