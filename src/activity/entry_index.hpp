#pragma once
// The activity log's entries as held between calls, newest first, kept up to date without
// listing the folder: the log's own writes and removals are put in directly, and what other
// processes do (a synchronisation, another copy of the program) arrives as the folder watch's
// reports. The folder is listed at the first look, when the watch lost track, and when an answer
// depends on the listing's order of entries with equal times that arrived since the last listing.
//
// A large folder's first look does not read every file: what a listing that had to read many
// files found (each file's name, inode, time and id) is kept beside the folder ("<folder>.index"),
// and the next program's first look takes every file still there under the same name and inode
// from it, as a look within one program does (entries are written by rename, never changed in
// place). Only the entries an answer holds are read then, each checked against what was kept.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "activity/log.hpp"

namespace velk::util {
class FolderWatch;
}

namespace velk::activity {

// Names ending in ".json", except "_seen.json".
bool is_entry_name(std::string_view name);

// One file of the folder as read now: found unless it is missing or a folder; its entry when it
// is a readable regular file holding one.
struct EntryFile {
  bool found = false;
  std::uint64_t ino = 0;
  std::optional<Entry> entry;
};
EntryFile read_entry_file(const std::filesystem::path& file);

using WatchMaker = std::function<std::unique_ptr<util::FolderWatch>(const std::filesystem::path& folder)>;

class EntryIndex : public std::enable_shared_from_this<EntryIndex> {
 public:
  explicit EntryIndex(WatchMaker make_watch);
  ~EntryIndex();

  // The entries with ts > t, newest first (equal times in the folder listing's order), at most
  // `limit`.
  std::vector<Entry> newest(const std::filesystem::path& folder, std::int64_t t, std::size_t limit);
  // Every readable entry in the order of a listing made now.
  std::vector<Entry> listing(const std::filesystem::path& folder);
  // The entries past the `keep` newest and those older than `cutoff`, newest first; none when
  // `stop` fired before it had read them all (the index stays sound, the next look goes on).
  std::vector<Entry> beyond(const std::filesystem::path& folder, std::size_t keep, std::int64_t cutoff,
                            const std::stop_token& stop = {});

  // Brings the index up to what the folder holds now and, for a large folder, keeps it beside
  // the folder: a look after a log arrived (a synchronisation placed it) answers from it, and so
  // does the next program's first look.
  void prepare(const std::filesystem::path& folder);

  // This process wrote `entry` to the file `name` of the folder, or removed that file.
  void wrote(const std::filesystem::path& folder, const std::string& name, const Entry& entry);
  void removed(const std::filesystem::path& folder, const std::string& name);

 private:
  static constexpr std::uint64_t kUnranked = UINT64_MAX;
  struct Slot {
    std::uint64_t ino = 0;
    bool holds = false;                  // the file is an entry
    std::int64_t ts = 0;                 // its time, and its id, known whether or not it was read
    std::string id;
    std::shared_ptr<const Entry> entry;  // null: not read by this program (taken from the kept index)
    std::uint64_t rank = kUnranked;      // its place in the last listing; unranked when it came later
  };
  struct Kept;
  static Slot slot_of(const EntryFile& read);
  struct Key {
    std::int64_t ts;
    std::uint64_t rank;
    const std::string* name;  // the slot map's own key
  };
  struct Newer {
    bool operator()(const Key& a, const Key& b) const;
  };
  using Slots = std::unordered_map<std::string, Slot>;

  // Brings the index up to what the folder holds now; true when it listed the folder for that.
  bool sync(const std::filesystem::path& folder, const std::stop_token& stop = {});
  // A listing that `stop` cut short forgets everything: the next look lists again.
  void relist(const std::filesystem::path& folder, const std::stop_token& stop = {});
  void forget_all();
  void look_again(const std::filesystem::path& folder, const std::string& name, bool written);
  // Reads the slot's entry when this program has not; false when the file is no longer what the
  // slot says (the slot then follows the file, or goes).
  bool read_slot(const std::filesystem::path& folder, Slots::iterator it);
  // False when `stop` fired before every slot was read.
  bool read_all(const std::filesystem::path& folder, const std::stop_token& stop = {});
  // Writes the kept index of the folder as the slots are then (a task of its own).
  void keep_later(const std::filesystem::path& folder);
  void keep(const std::filesystem::path& folder);
  void put(Slots::iterator it, Slot slot);
  void drop(Slots::iterator it);
  // True when, among the positions from..to of the order, two neighbours with ts > above have the
  // same ts and one of them came after the last listing: their order is the listing's, not known.
  bool unranked_tie(std::size_t from, std::size_t to, std::int64_t above) const;

  WatchMaker make_watch_;
  std::mutex mutex_;
  std::filesystem::path folder_;
  std::unique_ptr<util::FolderWatch> watch_;
  std::uint64_t dev_ = 0, ino_ = 0;  // the watched folder
  Slots slots_;
  std::set<Key, Newer> order_;  // the slots holding an entry, newest first
  bool looked_ = false;         // the kept index was taken up (at the first listing)
};

}  // namespace velk::activity
