#pragma once
// What a folder store read from its files, kept between listings: each file is read again only
// when it changed. A listing first looks at the folder itself: when it is the same folder, its
// modification time is unchanged and it had already been quiet for a while when it was last
// listed, the kept entries answer without reading the folder. Otherwise the folder's names are
// read, and a file is read again only when it is new or was replaced (another inode, as every
// write by rename gives; with `check_files` also another size or modification time, which notices
// a file written in place).
//
// The quiet time matters because a folder's modification time follows a coarse clock: a change in
// the same tick as the listing would leave it as it was.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::util {

struct FolderStamp {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t mtime_ns = 0;  // since the Unix epoch
  bool operator==(const FolderStamp&) const = default;
};
// The folder's identity and modification time; none when it cannot be read.
std::optional<FolderStamp> folder_stamp(const std::filesystem::path& folder);

struct FolderFile {
  std::string name;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;  // with `with_stat` only
  std::int64_t size = -1;     // with `with_stat` only
  bool same_as(const FolderFile& other) const {
    return name == other.name && ino == other.ino && mtime_ns == other.mtime_ns && size == other.size;
  }
};
// The folder's entries (but "." and ".." and sub-folders) whose names `wanted` takes, in the
// order the system lists them; with `with_stat` each with its size and modification time (an
// entry that vanished meanwhile is left out). None when the folder cannot be opened.
std::optional<std::vector<FolderFile>> list_folder(const std::filesystem::path& folder, bool with_stat,
                                                   const std::function<bool(std::string_view)>& wanted);

// What changed in a folder since the last look, as the system reported it.
struct FolderChanges {
  // The report is incomplete (the system's queue overflowed, or the folder itself was removed or
  // moved away): only a listing tells what is there now.
  bool lost = false;
  struct Name {
    std::string name;
    // The file was written (also while still open), or its times or rights changed: what it
    // holds may have changed in place.
    bool written = false;
  };
  std::vector<Name> names;  // created, written, moved in or out, or removed; each name once
};

// Reports the changes of one folder's entries (Linux inotify) so that a reader need not list the
// folder to learn them: the kernel queues them between looks, and a change is queued before the
// call that made it returns, also in another process. Watch first, then list, and nothing that
// happens in between is missed.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder);
  virtual ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // False when the system refused the watch (limits reached): the reader has to list instead.
  bool watching() const { return fd_ >= 0; }
  // What was reported since the last call; does not wait.
  virtual FolderChanges take();

 private:
  int fd_ = -1;
};

template <class T>
class FolderCache {
 public:
  using Item = std::shared_ptr<const T>;
  using Items = std::shared_ptr<const std::vector<Item>>;
  using Read = std::function<std::optional<T>(const std::filesystem::path& file)>;
  using Wanted = std::function<bool(std::string_view name)>;

  struct Listing {
    std::uint64_t generation = 0;  // grows whenever the entries changed
    Items items;                   // in the order the folder listing gave the files
  };

  // `read` gives the entry of one file, or none when the file is no entry (skipped, and read again
  // only when it changes).
  FolderCache(Wanted wanted, Read read, bool check_files = false,
              std::chrono::milliseconds quiet = std::chrono::milliseconds(2000))
      : wanted_(std::move(wanted)), read_(std::move(read)), check_files_(check_files), quiet_time_(quiet) {}

  // The entries of `folder`; none when the folder cannot be read.
  Listing list(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    const auto looked = std::chrono::system_clock::now();
    const auto stamp = folder_stamp(folder);
    if (!stamp) {
      forget();
      return listing_;
    }
    if (!check_files_ && quiet_ && folder == folder_ && stamp == stamp_) return listing_;
    auto files = list_folder(folder, check_files_, wanted_);
    if (!files) {
      forget();
      return listing_;
    }
    if (folder != folder_) files_.clear();
    // The system lists unchanged files in the same order as before: most are found at the next
    // place of the earlier listing (or one further, past a removed file); only the others are
    // looked up by name, in a map made when first needed.
    std::unordered_map<std::string_view, const Slot*> known;
    const auto earlier = [&](const FolderFile& file, std::size_t& at) -> const Slot* {
      for (std::size_t ahead = 0; ahead < 2 && at + ahead < files_.size(); ++ahead) {
        if (files_[at + ahead].file.name == file.name) {
          at += ahead + 1;
          return &files_[at - 1];
        }
      }
      if (known.empty()) {
        known.reserve(files_.size());
        for (const Slot& slot : files_) known.emplace(slot.file.name, &slot);
      }
      auto it = known.find(file.name);
      return it == known.end() ? nullptr : it->second;
    };
    std::vector<Slot> fresh;
    fresh.reserve(files->size());
    bool changed = files->size() != files_.size();
    std::size_t at = 0;
    for (FolderFile& file : *files) {
      const Slot* seen = earlier(file, at);
      if (seen != nullptr && seen->file.same_as(file)) {
        fresh.push_back(Slot{std::move(file), seen->item});
        continue;
      }
      changed = true;
      Item item;
      if (auto value = read_(folder / file.name)) item = std::make_shared<const T>(std::move(*value));
      fresh.push_back(Slot{std::move(file), std::move(item)});
    }
    // The same files in another order change the listing's order too.
    for (std::size_t i = 0; !changed && i < fresh.size(); ++i) changed = fresh[i].file.name != files_[i].file.name;
    files_ = std::move(fresh);
    folder_ = folder;
    stamp_ = stamp;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(stamp->mtime_ns)));
    quiet_ = modified + quiet_time_ < looked;
    if (changed || !listing_.items) {
      auto items = std::make_shared<std::vector<Item>>();
      items->reserve(files_.size());
      for (const Slot& slot : files_)
        if (slot.item) items->push_back(slot.item);
      listing_.items = std::move(items);
      ++listing_.generation;
    }
    return listing_;
  }

 private:
  struct Slot {
    FolderFile file;
    Item item;  // null: the file is no entry
  };

  void forget() {
    const bool had = !files_.empty() || !listing_.items || !listing_.items->empty();
    files_.clear();
    stamp_.reset();
    quiet_ = false;
    if (had) {
      listing_.items = std::make_shared<const std::vector<Item>>();
      ++listing_.generation;
    }
  }

  Wanted wanted_;
  Read read_;
  bool check_files_;
  std::chrono::milliseconds quiet_time_;
  std::mutex mutex_;
  std::filesystem::path folder_;
  std::optional<FolderStamp> stamp_;
  bool quiet_ = false;
  std::vector<Slot> files_;
  Listing listing_;
};

}  // namespace velk::util
