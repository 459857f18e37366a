/*
 * Holds the upkeep status in memory and, beside it, the state file that outlives the program.
 * read_status answers from memory for the vault held there and from the file for another one,
 * set_status publishes the status in memory as an event, and upkeep_due decides from the file
 * whether the next run is due.
 */
#include "maintenance/status.hpp"

#include <nlohmann/json.hpp>

#include "events/events.hpp"
#include "json/json.hpp"
#include "memory/files.hpp"
#include "util/atomic_write.hpp"
#include "util/time_text.hpp"

namespace velk::maintenance {
namespace fs = std::filesystem;

UpkeepState::UpkeepState() : shared_(std::make_shared<Shared>()) {}

UpkeepStatus UpkeepState::get() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

StateFile load_state(const fs::path& vault) {
  auto text = memory::read_file(vault / kStateFileName);
  // A missing, unreadable or malformed file gives an empty state, the same as a vault that never
  // had a run.
  if (!text) return {};
  auto state = json::read_record<StateFile>(*text, json::ArrayForm::allowed);
  return state ? std::move(*state) : StateFile{};
}

std::string upkeep_state_to_json(const StateFile& state) { return json::write_record_pretty(state); }

std::expected<void, std::string> save_state(const fs::path& vault, const StateFile& state) {
  return util::write_atomic(vault / kStateFileName, upkeep_state_to_json(state));
}

nlohmann::ordered_json upkeep_status_to_json(const UpkeepStatus& s) {
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["vault"] = s.vault;
  j["last_run"] = s.last_run ? nlohmann::ordered_json(*s.last_run) : nlohmann::ordered_json();
  j["report"] = s.report ? json::to_value(*s.report) : nlohmann::ordered_json();
  j["error"] = s.error;
  return j;
}

void set_status(const UpkeepState& state) {
  nlohmann::ordered_json payload;
  payload["kind"] = "upkeep";
  payload["status"] = upkeep_status_to_json(state.get());
  events::emit("memory-event", json::to_free(payload));
}

UpkeepStatus read_status(const UpkeepState& state, const fs::path& vault) {
  UpkeepStatus held = state.get();
  if (held.vault == vault.string()) return held;
  StateFile file = load_state(vault);
  UpkeepStatus out;
  out.vault = vault.string();
  out.last_run = file.last_run;
  out.report = file.report;
  return out;
}

std::size_t count_section_notes(const fs::path& vault, std::string_view section) {
  std::error_code ec;
  fs::directory_iterator it(vault / section, ec);
  if (ec) return 0;
  std::size_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // A file named just .md does not count, and the ending is compared with its case.
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "md") ++n;
  }
  return n;
}

bool upkeep_due(const fs::path& vault, std::uint32_t days, std::chrono::system_clock::time_point now) {
  if (days == 0) return false;
  StateFile file = load_state(vault);
  if (file.last_run) {
    if (auto last = util::parse_rfc3339(*file.last_run)) {
      auto passed = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
      // The cast comes before the product, which would pass 32 bits for large values: 50,000 days
      // are 4,320,000,000 seconds.
      return passed >= static_cast<std::int64_t>(days) * 86'400;
    }
  }
  // Without a readable last run the vault is due once both sections together hold 12 notes.
  return count_section_notes(vault, "10 Lektionen") + count_section_notes(vault, "30 Notizen") > 11;
}

}  // namespace velk::maintenance
