#pragma once
// The diagnosis report: a snapshot of the system state, the non-secret settings and the tails of
// the log files, cleaned of the user's name, home path and anything key-like, saved as a ZIP.
//
// The report only reads. The command bodies gather each subsystem's status (they hold the
// application state) and hand them over in ReportInputs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk::diagnose {

struct DiagnosisFile {
  std::string name;  // the path inside the archive, "/" as separator
  std::string content;
};

struct ReportInputs {
  nlohmann::json app;
  nlohmann::json runtime;
  nlohmann::json sandbox;
  nlohmann::json desktop;
  nlohmann::json local_ai;
  nlohmann::json hardware;
  bool agent_busy = false;
  std::string agent_status;
  nlohmann::json settings;  // the settings summary: catalogue keys without the free-text ones
  std::filesystem::path logs_dir;
  std::filesystem::path data_dir;
};

inline constexpr std::uint64_t kLogTail = 4'194'304;
inline constexpr std::uint64_t kTaskTail = 2'097'152;

// system.json, settings.json, logs/velk.log, logs/velk.old.log, logs/panic.log (each when
// readable) and, with task data, route_judge.jsonl; every content through util::redact_user.
std::vector<DiagnosisFile> report(const ReportInputs& inputs, bool with_tasks);
// The last `n` bytes of a file as text (invalid UTF-8 as U+FFFD); none when it cannot be read.
std::optional<std::string> read_tail(const std::filesystem::path& path, std::uint64_t n);
// "<name> (<KB> KB)" per file, KB rounded up.
std::vector<std::string> file_list(const std::vector<DiagnosisFile>& files);
// The files as a ZIP archive, stored without compression.
std::expected<std::string, std::string> zip_archive(const std::vector<DiagnosisFile>& files);
// Writes the archive to `path` (replacing a file there; no folder is made).
std::expected<void, std::string> save(const std::filesystem::path& path, const std::vector<DiagnosisFile>& files);
// Now, in local time: "2026-12-13T17:05:09+01:00".
std::string local_timestamp();

}  // namespace velk::diagnose
