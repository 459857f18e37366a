/*
 * Keeps a list of heartbeats in memory in step with a file on disk. Calls that change records hand
 * a lambda to modify(), which takes the exclusive lock, adopts a file that someone else replaced,
 * runs the lambda on a copy of the list and commits the result; list() and due() copy records out
 * under a shared lock. known_text_ ties the reads and writes together: it is the file text last
 * dealt with, and comparing it with the disk tells another writer's file from the store's own.
 * reload() and look() read the file without writing it.
 */
#include "heartbeats/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <system_error>

#include "heartbeats/schedule.hpp"
#include "i18n/i18n.hpp"
#include "util/atomic_write.hpp"
#include "util/keep_copy.hpp"
#include "util/log.hpp"
#include "util/time_zone.hpp"

namespace velk::heartbeats {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kKeptRuns = 20;
// Largest 32-bit unsigned value; started() stops counting here instead of going past it.
constexpr std::uint32_t kMaxRuns = 4'294'967'295u;

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string random_id() {
  std::random_device device;
  // Two draws fill the upper and lower 32 bits; the mask below then keeps 48 of them, which is 12
  // hex digits. The format pads with zeros, so 0x1a becomes 00000000001a.
  std::uint64_t bits = (std::uint64_t(device()) << 32) ^ device();
  return fmt::format("{:012x}", bits & 0xffff'ffff'ffffULL);
}

// The file's bytes; none when it does not exist or cannot be opened.
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as absent,
  // without a log line.
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    util::logf("HEARTBEATS", "{} kann nicht geöffnet werden", path.string());
    return std::nullopt;
  }
  // An empty file gives an empty string, not none, so it still goes through the parser.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps a file that does not read as a copy beside it, so the next write cannot lose it, and
// tells the window where the copy is.
void keep_damaged(const fs::path& path, const std::string& text, const std::string& reason, const StoreOptions& options) {
  auto copy = util::keep_copy(path.string() + ".damaged", text);
  if (copy) {
    util::logf("HEARTBEATS", "{} ist unlesbar ({}); aufbewahrt als {}", path.filename().string(), reason,
               copy->filename().string());
  } else {
    util::logf("HEARTBEATS", "{} ist unlesbar ({}) und konnte nicht gesichert werden: {}", path.filename().string(),
               reason, copy.error());
  }
  // If the copy failed, its path stays empty here and the damage is reported all the same.
  events::DamagedFile damaged{"heartbeats", path, copy ? *copy : fs::path(), reason};
  // Both the store's reads and modify() get here with the exclusive lock held, so a report
  // callback must not call back into the store.
  if (options.report) {
    options.report(damaged);
  } else {
    events::report_damaged(damaged);
  }
}

// Gives the first record with the id, or end(). Ids can repeat, and callers that update through
// this iterator leave later twins untouched.
std::vector<Heartbeat>::iterator find_id(std::vector<Heartbeat>& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const Heartbeat& h) { return h.id == id; });
}

std::string not_found() { return i18n::message("hb_not_found"); }

std::string clean_status(std::string_view status) {
  if (status == "completed" || status == "cancelled" || status == "failed") return std::string(status);
  return "failed";
}

double clean_cost(std::optional<double> cost) {
  // NaN compares false with everything, so the sign test alone would let it through; isfinite()
  // catches it and the infinities.
  if (!cost || !std::isfinite(*cost) || *cost < 0) return 0.0;
  return *cost;
}

}  // namespace

// Takes no lock and knows no Store: an open store over the same path sees the result as another
// writer's file and adopts it at its next change or reload.
std::expected<void, std::string> save_all(const fs::path& path, const std::vector<Heartbeat>& list,
                                          const WriteFile& write) {
  const std::string text = file_text(list);
  auto written = write ? write(path, text) : util::write_atomic_text(path, text);
  if (!written) return std::unexpected(i18n::message("hb_save_failed", {written.error()}));
  return {};
}

Store::Store(fs::path path, StoreOptions options) : path_(std::move(path)), options_(std::move(options)) {
  std::unique_lock lock(lock_);
  list_ = read_file_locked();
}

std::int64_t Store::now() const { return options_.now_ms ? options_.now_ms() : system_now_ms(); }

const date::time_zone* Store::zone() const { return options_.zone ? options_.zone : util::local_zone(); }

std::vector<Heartbeat> Store::read_file_locked() {
  auto text = read_text(path_);
  // Recorded before parsing, so damaged text counts as known too and the next change does not keep
  // and report it a second time.
  known_text_ = text;
  if (!text) return {};
  auto parsed = parse_heartbeats(*text);
  if (!parsed) {
    keep_damaged(path_, *text, parsed.error(), options_);
    return {};
  }
  return std::move(*parsed);
}

void Store::on_change(std::function<void()> listener) {
  std::unique_lock lock(lock_);
  listeners_.push_back(std::move(listener));
}

// The one path by which records change and reach the disk. An error from the change or from the
// write returns before list_ is replaced and before a listener runs; a file adopted at the start
// stays adopted even then.
std::expected<void, std::string> Store::modify(const Change& change) {
  std::unique_lock lock(lock_);
  // Another writer (a synchronisation that has not asked for a reload yet) replaced the file:
  // the change applies to what is on disk, so that writer's records are not overwritten.
  if (auto text = read_text(path_); text && text != known_text_) {
    known_text_ = text;
    if (auto parsed = parse_heartbeats(*text)) {
      util::log("HEARTBEATS", "heartbeats.json wurde außerhalb geändert; die Änderung baut auf der Datei auf");
      list_ = std::move(*parsed);
    } else {
      // list_ stays as it was, so the write below replaces the damaged file with the records in
      // memory plus this change.
      keep_damaged(path_, *text, parsed.error(), options_);
    }
  }
  std::vector<Heartbeat> copy = list_;
  if (auto changed = change(copy); !changed) return changed;
  const std::string text = file_text(copy);
  auto written = options_.write ? options_.write(path_, text) : util::write_atomic_text(path_, text);
  if (!written) return std::unexpected(i18n::message("hb_save_failed", {written.error()}));
  list_ = std::move(copy);
  // Must be exactly the text just written; otherwise the next change would take the store's own
  // file for another writer's and parse it again.
  known_text_ = text;
  for (const auto& listener : listeners_) listener();
  return {};
}

std::vector<Heartbeat> Store::list(std::optional<std::string_view> project) const {
  std::shared_lock lock(lock_);
  // None and an empty name differ: none gives all records, an empty name only those whose project
  // is empty.
  if (!project) return list_;
  std::vector<Heartbeat> out;
  for (const auto& h : list_)
    if (h.project == *project) out.push_back(h);
  return out;
}

std::expected<Heartbeat, std::string> Store::save(Heartbeat heartbeat) {
  auto valid = validate(std::move(heartbeat));
  if (!valid) return std::unexpected(valid.error());
  // Read once, before waiting for the lock, so the creation time and the next run come from the
  // same instant.
  const std::int64_t now_ms = now();
  const auto* z = zone();
  Heartbeat result;
  auto done = modify([&](std::vector<Heartbeat>& list) -> std::expected<void, std::string> {
    Heartbeat h = *valid;
    if (h.id.empty()) {
      // A new id never names a record that exists (possible only after a synchronisation).
      do {
        h.id = options_.new_id ? options_.new_id() : random_id();
      } while (find_id(list, h.id) != list.end());
      h.created = rfc3339_local(now_ms, z);
      // Run data sent along with a new record is dropped; a new heartbeat starts without a past.
      h.last_run.reset();
      h.runs = 0;
      h.history.clear();
      h.next_run = h.enabled ? next_run(h.schedule, now_ms, z) : std::nullopt;
      list.push_back(h);
      result = std::move(h);
      return {};
    }
    auto it = find_id(list, h.id);
    if (it == list.end()) return std::unexpected(not_found());
    Heartbeat& stored = *it;
    // Must be worked out before the fields below are overwritten, or old and new would compare
    // equal. A mere rename keeps the planned time: a 60-minute heartbeat saved at 12:00 and
    // renamed at 12:05 still runs at 13:00, not 13:05. The stored creation time, run count and
    // history are not taken from the caller.
    const bool again = h.schedule != stored.schedule || h.enabled != stored.enabled || !stored.next_run;
    stored.name = std::move(h.name);
    stored.prompt = std::move(h.prompt);
    stored.model = std::move(h.model);
    stored.effort = std::move(h.effort);
    stored.notify = std::move(h.notify);
    if (!h.project.empty()) stored.project = std::move(h.project);
    stored.schedule = std::move(h.schedule);
    stored.enabled = h.enabled;
    if (!stored.enabled) {
      stored.next_run.reset();
    } else if (again) {
      stored.next_run = next_run(stored.schedule, now_ms, z);
    }
    result = stored;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return result;
}

std::expected<void, std::string> Store::remove(std::string_view id) {
  return modify([&](std::vector<Heartbeat>& list) -> std::expected<void, std::string> {
    auto removed = std::erase_if(list, [&](const Heartbeat& h) { return h.id == id; });
    // Returning an error here keeps modify() from writing a file that would hold nothing new.
    if (removed == 0) return std::unexpected(not_found());
    return {};
  });
}

std::expected<Heartbeat, std::string> Store::run_now(std::string_view id) {
  const std::int64_t now_ms = now();
  Heartbeat result;
  auto done = modify([&](std::vector<Heartbeat>& list) -> std::expected<void, std::string> {
    auto it = find_id(list, id);
    if (it == list.end()) return std::unexpected(not_found());
    // Also set on a paused heartbeat, which due() skips. Enabling it later does not fire this old
    // time, because save() counts the next run again when the switch changes.
    it->next_run = now_ms - 1;
    result = *it;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return result;
}

std::expected<Heartbeat, std::string> Store::started(std::string_view id) {
  const std::int64_t now_ms = now();
  const auto* z = zone();
  Heartbeat result;
  auto done = modify([&](std::vector<Heartbeat>& list) -> std::expected<void, std::string> {
    auto it = find_id(list, id);
    if (it == list.end()) return std::unexpected(not_found());
    it->last_run = now_ms;
    if (it->runs < kMaxRuns) ++it->runs;
    // Counted from now, not from the time that was planned, so runs missed meanwhile are not made
    // up one by one.
    it->next_run = it->enabled ? next_run(it->schedule, now_ms, z) : std::nullopt;
    result = *it;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return result;
}

std::expected<Heartbeat, std::string> Store::finished(std::string_view id, std::string_view status,
                                                      std::optional<double> cost_usd, bool cost_assumed) {
  HeartbeatRun run{now(), clean_status(status), clean_cost(cost_usd), std::nullopt};
  // Tested after cleaning: a cost that was missing, negative or not finite is 0 by now and gets no
  // mark.
  if (cost_assumed && run.cost_usd > 0) run.cost_assumed = true;
  Heartbeat result;
  auto done = modify([&](std::vector<Heartbeat>& list) -> std::expected<void, std::string> {
    auto it = find_id(list, id);
    if (it == list.end()) return std::unexpected(not_found());
    it->history.push_back(run);
    // Cuts down to the limit rather than dropping one entry: a history of 25 grows to 26 and loses
    // its oldest 6.
    if (it->history.size() > kKeptRuns)
      it->history.erase(it->history.begin(), it->history.end() - static_cast<std::ptrdiff_t>(kKeptRuns));
    result = *it;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return result;
}

std::expected<void, std::string> Store::remove_project(std::string_view project) {
  return modify([&](std::vector<Heartbeat>& list) -> std::expected<void, std::string> {
    // Unlike remove(), no match is a success here, so the listeners are called as well.
    std::erase_if(list, [&](const Heartbeat& h) { return h.project == project; });
    return {};
  });
}

void Store::reload() {
  std::unique_lock lock(lock_);
  // Unlike modify() and look(), this gives up the list in memory even when the file is missing or
  // damaged. Listeners are not called.
  list_ = read_file_locked();
}

void Store::look() {
  std::unique_lock lock(lock_);
  auto text = read_text(path_);
  if (!text || text == known_text_) return;
  auto parsed = parse_heartbeats(*text);
  // known_text_ is left alone on purpose: the difference is what makes the next change adopt this
  // file.
  if (parsed) return;
  known_text_ = text;
  keep_damaged(path_, *text, parsed.error(), options_);
}

namespace {
// True when the next run is further away than one interval from now. With 60 minutes, a run
// planned for 13:00 and a clock set back to 10:00, the limit is 11:00, so the run is too far off.
// The first line lets only interval schedules through to the null zone and the unchecked
// dereference.
bool beyond_its_interval(const Heartbeat& h, std::int64_t now_ms) {
  if (!h.enabled || !h.next_run || h.schedule.kind != Schedule::Kind::interval) return false;
  return *h.next_run > *next_run(h.schedule, now_ms, nullptr);
}
}  // namespace

std::size_t Store::follow_clock(std::int64_t now_ms) {
  {
    // A first pass under the shared lock avoids a write when nothing has to move. The block ends
    // before modify(), which needs the exclusive lock and cannot get it while this thread holds
    // the shared one.
    std::shared_lock lock(lock_);
    if (std::none_of(list_.begin(), list_.end(), [&](const Heartbeat& h) { return beyond_its_interval(h, now_ms); }))
      return 0;
  }
  std::size_t moved = 0;
  auto done = modify([&](std::vector<Heartbeat>& list) -> std::expected<void, std::string> {
    for (auto& h : list) {
      // Tested again, since the list may have changed between the two locks.
      if (!beyond_its_interval(h, now_ms)) continue;
      h.next_run = next_run(h.schedule, now_ms, nullptr);
      ++moved;
    }
    return {};
  });
  // After a failed write the moved times were only in the discarded copy, so the count is 0.
  return done ? moved : 0;
}

std::optional<Heartbeat> Store::due(std::int64_t now_ms) const {
  std::shared_lock lock(lock_);
  const Heartbeat* best = nullptr;
  for (const auto& h : list_) {
    if (!h.enabled || !h.next_run || *h.next_run > now_ms) continue;
    // Strictly less, so the earlier record in the list wins a tie.
    if (best == nullptr || *h.next_run < *best->next_run) best = &h;
  }
  if (best == nullptr) return std::nullopt;
  // Copied while the lock is held; best points into list_ and would not outlive the next change.
  return *best;
}

}  // namespace velk::heartbeats
