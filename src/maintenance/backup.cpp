/*
 * Names a run's backup folder after the local time, copies single vault files into it and thins
 * out old folders. The name links the steps: backup_file builds its targets below it, and
 * prune_backups uses its sort order as age.
 */
#include "maintenance/backup.hpp"

#include <algorithm>
#include <vector>

#include "maintenance/texts.hpp"
#include "memory/files.hpp"
#include "util/time_text.hpp"
#include "maintenance/backup_dirs.hpp"

namespace velk::maintenance {
namespace fs = std::filesystem;

UpkeepBackup make_backup(const fs::path& vault, std::chrono::system_clock::time_point now) {
  UpkeepBackup b;
  b.vault = vault;
  b.name = std::string(kBackupFolder) + "/" + util::local_time_text(now, "%Y-%m-%d %H%M%S");
  b.folder = vault / fs::path(b.name);
  return b;
}

std::expected<void, std::string> backup_file(const UpkeepBackup& backup, std::string_view relative) {
  fs::path source = backup.vault / fs::path(std::string(relative));
  std::error_code ec;
  auto status = fs::symlink_status(source, ec);
  // Links are not followed, so a symbolic link is skipped like a folder.
  if (ec || !fs::is_regular_file(status)) return {};
  fs::path target = backup.folder / fs::path(std::string(relative));
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(memory::os_error_text(ec));
  // Backing up the same path twice in one run keeps the later content.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(upkeep_text("upkeep_backup_failed", {memory::os_error_text(ec)}));
  return {};
}

void prune_backups(const fs::path& vault, std::string_view keep) {
  std::error_code ec;
  std::vector<fs::path> folders = maintenance::backup_dirs(vault / kBackupFolder);
  // The fixed-width timestamps sort as text in time order, so the oldest come first.
  std::sort(folders.begin(), folders.end());
  fs::path kept = keep.empty() ? fs::path() : vault / fs::path(std::string(keep));
  std::size_t left = folders.size();
  for (const auto& f : folders) {
    if (left <= kKeptBackups) break;
    // The kept folder is counted down too: of 7 with the oldest kept, only the second is removed
    // and 6 remain.
    --left;
    if (!kept.empty() && f == kept) continue;  // the backup the last report needs stays
    fs::remove_all(f, ec);
  }
}

}  // namespace velk::maintenance
