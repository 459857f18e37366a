#pragma once
// The activity log: what the program did for the user (agent runs, questions, memory upkeep, code
// turns), one small JSON file per entry in <data folder>/activity, at most the 500 newest and
// nothing older than 30 days, plus the time up to which the user has seen it (_seen.json) and the
// entries before that time the user has still to read (_unread.json).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::util {
class FolderWatch;
}

namespace velk::activity {

struct Entry {
  std::string id;  // "<ts>-<place>-<4 hex digits>"
  std::int64_t ts = 0;
  std::string kind;
  std::string status;
  std::string title;
  std::string chat;
  std::string session;
  double cost = 0;
  std::string place;
  // The cost is at an assumed price; absent in entries before the mark and when it is not.
  std::optional<bool> cost_assumed;
  bool operator==(const Entry&) const = default;
};

template <class V>
void fields(V& v, Entry& e) {
  v.required("id", e.id);
  v.required("ts", e.ts);
  v.required("kind", e.kind);
  v("status", e.status);
  v.required("title", e.title);
  v("chat", e.chat);
  v("session", e.session);
  v("cost", e.cost);
  v("place", e.place);
  v.skip_if_none("cost_assumed", e.cost_assumed);
}

inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::int64_t kMaxAgeMs = 2'592'000'000;  // 30 days
inline constexpr std::size_t kSinceLimit = 100;
inline constexpr std::size_t kTitleChars = 160;

// "cloud" when VELK_SANDBOX is exactly "local", else "pc".
std::string sandbox_place();

// Trimmed, and cut to 160 characters plus "…" when longer.
std::string clean_title(std::string_view title);

// An entry from its JSON text: an object in any member order (or an array in member order); id,
// ts, kind and title required; a member given twice makes it invalid.
std::optional<Entry> parse_entry(std::string_view text);
// The compact JSON object with the nine members in order (and `cost_assumed` when set).
std::string entry_json(const Entry& entry);

struct LogOptions {
  std::filesystem::path folder;                  // empty: util::data_dir()/activity
  std::function<std::int64_t()> now_ms;          // empty: the system clock
  std::function<std::uint16_t()> random16;       // empty: a random generator
  std::function<std::string()> place;            // empty: sandbox_place()
  // What reports the folder's changes between looks; empty: the system's (inotify).
  std::function<std::unique_ptr<util::FolderWatch>(const std::filesystem::path& folder)> watch = {};
};

class EntryIndex;

class Log {
 public:
  explicit Log(LogOptions options = {});

  // Writes one entry and prunes the folder. Never reports a failure.
  void record(std::string_view kind, std::string_view status, std::string_view title, std::string_view chat,
              std::string_view session, double cost, bool cost_assumed = false);

  // Every readable entry in folder order (names ending in ".json", except "_seen.json" and
  // "_unread.json").
  std::vector<Entry> list_entries() const;
  // Entries with ts > t, newest first, at most 100. Each file is read once and again only when it
  // changed; between calls the folder's changes come from the log's own writes and the folder
  // watch, so a call does not list the folder.
  std::vector<Entry> since(std::int64_t t) const;

  // Reads what the folder holds that this log has not read yet (a synchronisation placed it, or
  // the program just started), so that the window's next look is as fast as any later one. Run
  // off the window's path: on a large folder it takes a while.
  void prepare() const;

  // The stored seen time, 0 when there is none.
  std::int64_t read_seen() const;
  // Moves the seen time forward (never back). Never reports a failure.
  void write_seen(std::int64_t at);
  // The user watched the log until their last input, `idle_ms` ago (until now where the computer
  // cannot tell its idle time): the seen time moves there, never back.
  void mark_watched(std::optional<std::uint64_t> idle_ms);

  // The entries the user has still to read, whatever the seen time: what ended while they were
  // away, which the window lists until they have read it, while the seen time follows what they
  // watch since. Ids as stored; none when there is no list or it does not read.
  std::vector<std::string> read_unread() const;
  // Replaces the list (at most kSinceLimit ids, the last ones kept). Never reports a failure.
  void write_unread(const std::vector<std::string>& ids);

  // The folder, created when missing.
  std::filesystem::path entries_dir() const;

 private:
  std::int64_t now() const;

  LogOptions options_;
  std::shared_ptr<EntryIndex> index_;  // the entries read so far, kept between calls
};

// The one entry a folder listing yields, or none (wrong name, unreadable, malformed).
std::optional<Entry> next_entry_file(const std::filesystem::directory_entry& entry);

// The process-wide log over util::data_dir()/activity with the system clock.
Log& default_log();

}  // namespace velk::activity
