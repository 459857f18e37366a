#pragma once
// What a folder store needs to see of its folder without reading every file each time: the
// folder's entries with their inode (and, when asked, size and modification time), so a reader
// reads a file again only when it is new or was replaced (another inode, as every write by rename
// gives), and a watch that reports which names changed since the last look.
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

struct FolderFile {
  std::string name;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;  // with `with_stat` only
  std::int64_t size = -1;     // with `with_stat` only
  // With `with_stat` only: the time of the last change of the file or its entry, which no program
  // can set (a sync that keeps a file's modification time still moves it). Not part of same_as.
  std::int64_t ctime_ns = 0;
  bool same_as(const FolderFile& other) const {
    return name == other.name && ino == other.ino && mtime_ns == other.mtime_ns && size == other.size;
  }
};
// The folder's entries (but "." and ".." and sub-folders) whose names `wanted` takes, in the
// order the system lists them; with `with_stat` each with its size and modification time (an
// entry that vanished meanwhile is left out). None when the folder cannot be opened.
std::optional<std::vector<FolderFile>> list_folder(const std::filesystem::path& folder, bool with_stat,
                                                   const std::function<bool(std::string_view)>& wanted);

// Whether the folder lies on a local file system whose watch (FolderWatch) reports every change
// made to it on this computer (ext2/3/4, XFS, Btrfs, F2FS, ZFS, tmpfs, ramfs, overlay); false for
// network and FUSE file systems, where another computer or the file system's own program changes
// files no watch hears of, and for a folder that cannot be looked at.
bool watch_sees_every_change(const std::filesystem::path& folder);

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

}  // namespace velk::util
