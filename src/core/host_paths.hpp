#pragma once
// The checks and files around the host workspace folder that the settings application needs: the
// validation of a folder the user chose, and the file of paths left for the uninstaller.
#include <cstdint>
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

// The README names, in the order they are looked for (one per interface language).
inline constexpr std::string_view kReadmeNames[] = {"README.txt",   "LIESMICH.txt", "LEEME.txt",
                                                    "LISEZMOI.txt", "LEGGIMI.txt",  "说明.txt"};

// What preparing the workspace folder found and did.
struct WorkspaceInfo {
  std::string path;
  bool created = false;     // the README was written by this call
  std::uint64_t files = 0;  // entries other than the README names
  std::string readme;       // the README's file name
};
template <class V>
void fields(V& v, WorkspaceInfo& w) {
  v("path", w.path);
  v("created", w.created);
  v("files", w.files);
  v("readme", w.readme);
}

// Prepares the workspace folder in force: a README in the interface language when none of the
// README names exists yet (an existing one, in any language, is kept as it is).
std::expected<WorkspaceInfo, std::string> init_workspace_folder();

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
