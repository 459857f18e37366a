/*
 * Answers where results go and where the running program lies. The override is one process-wide
 * cell behind a reader-writer lock: set_workspace_override exchanges it, default_workspace_path
 * copies it, so a change takes effect at the next call. The uninstaller lookup starts from the
 * /proc/self/exe link.
 */
#include "util/workspace.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

namespace velk::util {
namespace {

// A function-local static is built on first use, so a call from another static initialiser finds
// it ready.
std::shared_mutex& override_lock() {
  static std::shared_mutex lock;
  return lock;
}

std::optional<std::filesystem::path>& override_cell() {
  static std::optional<std::filesystem::path> cell;
  return cell;
}

}  // namespace

void set_workspace_override(std::optional<std::filesystem::path> folder) {
  std::optional<std::filesystem::path> old;
  {
    std::unique_lock lock(override_lock());
    old = std::exchange(override_cell(), std::move(folder));
  }
  // `old` is released outside the lock.
}

std::filesystem::path default_workspace_folder() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home && *home) ? std::filesystem::path(home) : std::filesystem::path(".");
  return base / kWorkspaceFolderName;
}

std::filesystem::path default_workspace_path() {
  std::optional<std::filesystem::path> chosen;
  {
    // Copied under a shared lock, so the folder creation below runs with no lock held.
    std::shared_lock lock(override_lock());
    chosen = override_cell();
  }
  std::filesystem::path folder = chosen ? *chosen : default_workspace_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

std::optional<std::filesystem::path> uninstaller_path_in(const std::filesystem::path& program_folder) {
  auto candidate = program_folder / kUninstallerName;
  std::error_code ec;
  // A folder of that name does not count, and a failed lookup gives false here instead of
  // throwing.
  if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> program_folder() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return std::nullopt;
  return program.parent_path();
}

std::optional<std::filesystem::path> uninstaller_path() {
  auto folder = program_folder();
  if (!folder) return std::nullopt;
  return uninstaller_path_in(*folder);
}

}  // namespace velk::util
