/*
 * Stores the model watch state as one JSON file that is read and rewritten whole, with no copy
 * kept in memory. Reads through load and changes through update share one mutex, and update holds
 * it from reading to saving so that concurrent changes add up. The remaining functions compare id
 * lists, trim the upgrade history and build the view for the window.
 */
#include "route_store/model_watch.hpp"

#include "json/json.hpp"
#include "route_store/files.hpp"
#include "route_store/times.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <mutex>

namespace velk::model_watch {

// The file's record layout (found by the JSON layer through argument-dependent lookup).
template <class V>
void fields(V& v, FoundModel& f) {
  v("provider", f.provider);
  v("id", f.id);
  v("found_at", f.found_at);
}

template <class V>
void fields(V& v, Upgrade& u) {
  v("kind", u.kind);
  v("from", u.from);
  v("to", u.to);
  v("at", u.at);
}

template <class V>
void fields(V& v, WatchState& s) {
  v("last_check", s.last_check);
  v("known", s.known);
  v("found", s.found);
  v("upgrades", s.upgrades);
}

namespace {

// Not recursive: code that already holds it must use load_unlocked, since load would block on
// itself.
std::mutex& writer_lock() {
  static std::mutex m;
  return m;
}
route_store::FileLocation g_file("model_watch.json");


WatchState load_unlocked() {
  auto path = file_path();
  auto text = route_store::read_or_set_aside(path, "MODELS", [](std::string_view t, std::string* err) {
    return parse(t, err).has_value();
  });
  if (!text) return {};
  // Dereferenced without a check because the validator has just parsed the same text. A missing or
  // set-aside file has already returned the empty state above.
  return *parse(*text);
}

}  // namespace

std::filesystem::path file_path() { return g_file.get(); }
void set_file_path(std::optional<std::filesystem::path> path) { g_file.set(std::move(path)); }

std::optional<WatchState> parse(std::string_view text, std::string* error) {
  auto s = json::read_record<WatchState>(text);
  if (!s) {
    if (error) *error = s.error();
    return std::nullopt;
  }
  return *s;
}

std::string file_text(const WatchState& state) { return json::write_record_pretty(state); }

WatchState load() {
  std::lock_guard lock(writer_lock());
  return load_unlocked();
}

// Takes no lock, because update calls it with the lock held.
void save(const WatchState& state) {
  if (auto written = util::write_atomic(file_path(), file_text(state)); !written)
    util::logf("MODELS", "Modellliste konnte nicht gespeichert werden: {}", written.error());
}

void update(const std::function<void(WatchState&)>& change) {
  std::lock_guard lock(writer_lock());
  WatchState s = load_unlocked();
  // `change` must not call load, update, known_ids or state, which all take the held lock. If it
  // throws, nothing is saved.
  change(s);
  save(s);
}

std::vector<std::string> known_ids(std::string_view list) {
  WatchState s = load();
  auto it = s.known.find(std::string(list));
  return it == s.known.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> new_ids(const std::vector<std::string>* known, const std::vector<std::string>& fresh) {
  std::vector<std::string> out;
  // Without an earlier list every id would look new, so a first check reports none.
  if (!known || known->empty()) return out;
  for (const auto& id : fresh)
    if (std::find(known->begin(), known->end(), id) == known->end()) out.push_back(id);
  return out;
}

void record_upgrades(const std::vector<Upgrade>& upgrades) {
  if (upgrades.empty()) return;
  update([&](WatchState& s) {
    std::vector<Upgrade> all = upgrades;
    all.insert(all.end(), s.upgrades.begin(), s.upgrades.end());
    // The newest stand in front, so the cut drops the oldest. With 40 stored and 1 added, the last
    // stored one goes.
    if (all.size() > kKeep) all.resize(kKeep);
    s.upgrades = std::move(all);
  });
}

std::string next_check(std::string_view last_check) {
  auto t = route_store::parse_rfc3339(last_check);
  if (!t) return {};
  // Seven days of 86'400 seconds. Only the instant moves, so "2025-01-01T10:00:00+01:00" gives
  // "2025-01-08T10:00:00+01:00".
  t->unix_secs += 604'800;
  return route_store::format_rfc3339(*t);
}

nlohmann::ordered_json state_to_json(const WatchState& state) {
  nlohmann::ordered_json j;
  j["last_check"] = state.last_check;
  // The key stays, as an empty object, but the stored ids are left out; known_ids reads them.
  j["known"] = nlohmann::ordered_json::object();
  j["found"] = json::to_value(state.found);
  j["upgrades"] = json::to_value(state.upgrades);
  j["next_check"] = next_check(state.last_check);
  return j;
}

nlohmann::ordered_json state() { return state_to_json(load()); }

}  // namespace velk::model_watch
