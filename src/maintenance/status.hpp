#pragma once
// The records of the memory upkeep: the report of one run, the vault's status file
// ".velk-pflege.json", the status the window sees (sent as "memory-event"), and the rule that
// decides when an automatic run is due.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::maintenance {

struct UpkeepReport {
  std::string finished;  // RFC 3339, UTC
  std::string model;
  std::uint32_t merged = 0;
  std::uint32_t improved = 0;
  std::uint32_t removed = 0;
  std::uint32_t notes_merged = 0;
  std::uint32_t notes_condensed = 0;
  std::uint32_t notes_removed = 0;
  std::uint32_t recipes = 0;
  std::uint32_t archived_tasks = 0;
  std::string summary;
  std::string backup;                // ".velk-backup/<local time>"
  std::vector<std::string> created;  // vault-relative paths of files the run made
  bool undone = false;
  bool operator==(const UpkeepReport&) const = default;
};

template <class V>
void fields(V& v, UpkeepReport& r) {
  v("finished", r.finished);
  v("model", r.model);
  v("merged", r.merged);
  v("improved", r.improved);
  v("removed", r.removed);
  v("notes_merged", r.notes_merged);
  v("notes_condensed", r.notes_condensed);
  v("notes_removed", r.notes_removed);
  v("recipes", r.recipes);
  v("archived_tasks", r.archived_tasks);
  v("summary", r.summary);
  v("backup", r.backup);
  v("created", r.created);
  v("undone", r.undone);
}

struct StateFile {
  std::optional<std::string> last_run;
  std::optional<UpkeepReport> report;
};

template <class V>
void fields(V& v, StateFile& s) {
  v("last_run", s.last_run);
  v("report", s.report);
}

struct UpkeepStatus {
  bool running = false;
  std::string vault;
  std::optional<std::string> last_run;
  std::optional<UpkeepReport> report;
  std::string error;
};

// The one upkeep status of the application; copies share it.
class UpkeepState {
 public:
  UpkeepState();
  UpkeepStatus get() const;
  // Runs `f` on the status under the lock (short updates only).
  template <class F>
  auto update(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return f(shared_->status);
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    UpkeepStatus status;
  };
  std::shared_ptr<Shared> shared_;
};

inline constexpr std::string_view kStateFileName = ".velk-pflege.json";

// The status file of a vault; both fields absent when it is missing, unreadable or invalid.
StateFile load_state(const std::filesystem::path& vault);
// The status file's text: two-space indented JSON, keys in record order.
std::string upkeep_state_to_json(const StateFile& state);
// Writes the status file atomically; the error is the system's text.
std::expected<void, std::string> save_state(const std::filesystem::path& vault, const StateFile& state);

nlohmann::ordered_json upkeep_status_to_json(const UpkeepStatus& status);

// Emits {"kind": "upkeep", "status": ...} as "memory-event".
void set_status(const UpkeepState& state);
// The status of a vault: the held one when it belongs to that vault, else built from its file.
UpkeepStatus read_status(const UpkeepState& state, const std::filesystem::path& vault);

// Number of ".md" names directly in a section folder of the vault (0 when it cannot be listed).
std::size_t count_section_notes(const std::filesystem::path& vault, std::string_view section);

// Whether an automatic run is due: never for 0 days; `days` after the last run; without a usable
// last run when "10 Lektionen" and "30 Notizen" hold 12 or more notes together.
bool upkeep_due(const std::filesystem::path& vault, std::uint32_t days,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace velk::maintenance
