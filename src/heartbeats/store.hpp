#pragma once
// The heartbeat store: every heartbeat of this computer in memory behind one read-write lock,
// mirrored into heartbeats.json. Every change copies the list, changes the copy, writes the file
// and only then replaces the list, with the lock held throughout: a change that cannot be written
// changes nothing, and a reader never sees a list that is not on disk.
//
// Nothing is lost silently: a file that cannot be read or parsed is copied aside as
// "heartbeats.json.damaged" (".damaged.1", ... for other damage; the same damage is kept once)
// before anything overwrites it, the window is told, and a file that another
// writer replaced since this store last read or wrote it is read again before a change is applied
// to it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "events/damage.hpp"
#include "heartbeats/record.hpp"

namespace date {
class time_zone;
}

namespace velk::heartbeats {

using WriteFile = std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>;

struct StoreOptions {
  std::function<std::int64_t()> now_ms;  // empty: the system clock (epoch milliseconds)
  const date::time_zone* zone = nullptr;  // nullptr: util::local_zone() at each use
  std::function<std::string()> new_id;    // empty: 12 random lowercase hex digits
  WriteFile write;                        // empty: util::write_atomic_text
  // Where a file that does not read is told (the window's notices); empty: events::report_damaged.
  std::function<void(const events::DamagedFile&)> report;
};

// Writes the list in the file form. The error is the hb_save_failed message with the file
// error's text.
std::expected<void, std::string> save_all(const std::filesystem::path& path, const std::vector<Heartbeat>& list,
                                          const WriteFile& write = {});

class Store {
 public:
  // Opens the store over `path`: a missing file gives an empty list; an unreadable one too, after
  // it was copied aside.
  explicit Store(std::filesystem::path path, StoreOptions options = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The store's clock, in epoch milliseconds.
  std::int64_t now() const;
  const date::time_zone* zone() const;

  // Copies of all records, or of one project's, in list order.
  std::vector<Heartbeat> list(std::optional<std::string_view> project = std::nullopt) const;
  // Creates (empty id) or updates (the first record with the id) a record the editor sent.
  std::expected<Heartbeat, std::string> save(Heartbeat heartbeat);
  // Removes every record with the id.
  std::expected<void, std::string> remove(std::string_view id);
  // Makes the heartbeat due at once: its next run one millisecond before now.
  std::expected<Heartbeat, std::string> run_now(std::string_view id);
  // A run starts now: last run, one more run, the next run counted from now.
  std::expected<Heartbeat, std::string> started(std::string_view id);
  // A run ended: its outcome joins the history (20 kept). Unknown statuses count as "failed";
  // a missing, negative or non-finite cost as 0. `cost_assumed`: the cost is at an assumed price.
  std::expected<Heartbeat, std::string> finished(std::string_view id, std::string_view status,
                                                 std::optional<double> cost_usd, bool cost_assumed = false);
  // Removes every record of the project (and writes the file even when none matched).
  std::expected<void, std::string> remove_project(std::string_view project);
  // Replaces the list with the file's content (empty when it cannot be read); writes nothing.
  void reload();
  // Looks at the file again with no change to make: one another hand left damaged since the store
  // last read or wrote it is kept aside and told now, as a read tells it; the list stays, and a
  // file that reads waits for the next change or reload. Writes nothing.
  void look();

  // After the clock was set back: an interval heartbeat's next run lies at most one interval
  // ahead, so one further away is counted again from `now_ms`. Writes only when one moved; the
  // number moved.
  std::size_t follow_clock(std::int64_t now_ms);

  // The enabled heartbeat with the earliest next run at or before `now_ms` (the first in list
  // order among equals), or none.
  std::optional<Heartbeat> due(std::int64_t now_ms) const;

  // Called once after every successful change, while the change still holds the lock: it must not
  // call back into the store.
  void on_change(std::function<void()> listener);

 private:
  using Change = std::function<std::expected<void, std::string>(std::vector<Heartbeat>&)>;
  std::expected<void, std::string> modify(const Change& change);
  std::vector<Heartbeat> read_file_locked();

  std::filesystem::path path_;
  StoreOptions options_;
  mutable std::shared_mutex lock_;
  std::vector<Heartbeat> list_;
  std::optional<std::string> known_text_;  // the file's text as last read or written
  std::vector<std::function<void()>> listeners_;
};

}  // namespace velk::heartbeats
