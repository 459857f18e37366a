#pragma once
// The model watch file model_watch.json: per catalogue the ids seen at the last check, the models
// found since, and the configured models replaced by newer ones. Writers load, change and save
// the whole file under one process-wide lock; a file that cannot be read is moved aside once so
// the next save does not destroy it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::model_watch {

struct FoundModel {
  std::string provider;
  std::string id;
  std::string found_at;
  bool operator==(const FoundModel&) const = default;
};

struct Upgrade {
  std::string kind;  // "free", "paid" or "ollama"
  std::string from;
  std::string to;
  std::string at;
  bool operator==(const Upgrade&) const = default;
};

struct WatchState {
  std::string last_check;
  std::map<std::string, std::vector<std::string>> known;
  std::vector<FoundModel> found;
  std::vector<Upgrade> upgrades;
};

inline constexpr std::size_t kKeep = 40;

// data folder / model_watch.json; tests may point it elsewhere.
std::filesystem::path file_path();
void set_file_path(std::optional<std::filesystem::path> path);

WatchState load();
// Writes the file; a failure is logged.
void save(const WatchState& state);
std::optional<WatchState> parse(std::string_view text, std::string* error = nullptr);
std::string file_text(const WatchState& state);

// Runs `change` on the loaded state and saves it, with no other writer in between.
void update(const std::function<void(WatchState&)>& change);

// The ids the file knows for a list (empty when absent).
std::vector<std::string> known_ids(std::string_view list);
// The fresh ids that the known list lacks; nothing when there is no or an empty known list.
std::vector<std::string> new_ids(const std::vector<std::string>* known, const std::vector<std::string>& fresh);
// Puts the upgrades in front of the stored ones and keeps 40.
void record_upgrades(const std::vector<Upgrade>& upgrades);

// last_check + 7 days in the offset of last_check; "" when last_check is not RFC 3339.
std::string next_check(std::string_view last_check);
// The view for the window: last_check, known (always empty), found, upgrades, next_check.
nlohmann::ordered_json state_to_json(const WatchState& state);
nlohmann::ordered_json state();

}  // namespace velk::model_watch
