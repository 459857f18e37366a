#pragma once
// The backup of one upkeep run: every file the run changes, moves or deletes is copied into
// ".velk-backup/<local time>" of the vault first (keeping its vault-relative path), so undo can
// put it back.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::maintenance {

struct UpkeepBackup {
  std::filesystem::path vault;
  std::filesystem::path folder;  // vault / name
  std::string name;              // ".velk-backup/%Y-%m-%d %H%M%S"
};

inline constexpr std::string_view kBackupFolder = ".velk-backup";
inline constexpr std::size_t kKeptBackups = 5;

// Names the run's backup; creates nothing (the first copy does).
UpkeepBackup make_backup(const std::filesystem::path& vault,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Copies one vault file into the backup; a missing path or a folder is no error and copies
// nothing. Errors: the system's text when a folder cannot be made, else "upkeep_backup_failed".
std::expected<void, std::string> backup_file(const UpkeepBackup& backup, std::string_view relative);
// Keeps the 5 newest backup folders; the folder named `keep` (the one undo needs) is never
// removed, whatever its age.
void prune_backups(const std::filesystem::path& vault, std::string_view keep = {});

}  // namespace velk::maintenance
