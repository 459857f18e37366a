#pragma once
// Whole-file work of the upkeep: moving old task notes into "20 Aufgaben/Archiv", restoring a
// run's backup over the vault, and the report note "Gedächtnispflege.md".
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/backup.hpp"
#include "maintenance/status.hpp"
#include "memory/handle.hpp"

namespace velk::maintenance {

inline constexpr std::size_t kKeptTaskNotes = 60;
inline constexpr std::string_view kReportNote = "Gedächtnispflege.md";

// Moves every task note after the 60 newest into the archive folder (backed up first); a name
// already in the archive is never replaced (" 2", " 3", ... is added). Answers the count.
std::expected<std::uint32_t, std::string> archive_tasks(const std::filesystem::path& vault,
                                                        const std::vector<memory::MemoryNote>& notes,
                                                        const UpkeepBackup& backup, std::vector<std::string>& created);

// Copies every file below `folder` (relative to `root`) over the vault.
std::expected<void, std::string> restore_backup(const std::filesystem::path& root, const std::filesystem::path& folder,
                                                const std::filesystem::path& vault);

// Appends the run's entry to the report note. A note that exists but cannot be read as text is
// left as it is (its entries must not be lost).
void write_report(const std::filesystem::path& vault, const UpkeepReport& report);
// Appends the undo entry for an undone report.
void write_undo_entry(const std::filesystem::path& vault, const UpkeepReport& report);

}  // namespace velk::maintenance
