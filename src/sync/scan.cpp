/*
 * Walks a sync root folder by folder and lists its regular files with size, times and inode,
 * without opening any of them. scan_folder keeps a stack of open folders, reads each through
 * read_entries and puts its subfolders back on the stack. Before a folder is read, heavy and idle
 * decide whether it is held back whole instead of being listed. Folders are reached through
 * descriptors and links are passed over, so the walk does not follow a link below the root. An
 * error in reading a folder ends the scan, since files missing from the listing would look
 * deleted.
 */
#include "sync/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "sync/chunks.hpp"
#include "sync/parts.hpp"
#include "sync/place.hpp"
#include "sync/tar.hpp"
#include "util/atomic_write.hpp"

namespace velk::sync {
namespace {

// Each name is used as a pattern for wildcard_match and is compared with a folder's last path part
// only.
constexpr std::array<std::string_view, 8> kHeavyFolderNames = {".wine",         "node_modules",  ".venv",  "venv",
                                                                "site-packages", "dist-packages", ".cargo", ".rustup"};

struct Item {
  std::string name;
  struct stat st;
};

// All entries of an open folder (its descriptor stays open), with their attributes, links unfollowed.
IoResult<std::vector<Item>> read_entries(const Fd& dir) {
  // closedir also closes the descriptor given to fdopendir, so it gets a copy and the caller's
  // stays open. The copy shares its read position with the original, hence the rewind before
  // reading.
  const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(system_error(errno));
  DIR* d = ::fdopendir(copy);
  if (!d) {
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(copy);
    return std::unexpected(system_error(e));
  }
  ::rewinddir(d);
  std::vector<Item> items;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells them apart.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (!ent) {
      const int e = errno;
      ::closedir(d);
      if (e != 0) return std::unexpected(system_error(e));
      return items;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    Item item{std::string(name), {}};
    if (::fstatat(dir.get(), ent->d_name, &item.st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      if (e == ENOENT) continue;  // gone between listing and looking
      ::closedir(d);
      return std::unexpected(system_error(e));
    }
    items.push_back(std::move(item));
  }
}

// The root's own path is "", so its children get "a.txt" and not "/a.txt"; deeper ones get
// "a/b.txt".
std::string join(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

bool heavy(std::string_view name) {
  for (auto h : kHeavyFolderNames)
    if (wildcard_match(h, name)) return true;
  return false;
}

// Held when no file of the subtree was written or read since the cut-off.
bool idle(const SyncRoot& root, const std::string& rel, std::int64_t cutoff) {
  auto start = resolve_dir(root, rel, false);
  // A folder that cannot be opened here counts as in use, so scan_folder goes on to read it and
  // reports the error itself.
  if (!start) return false;
  std::vector<std::pair<Fd, std::string>> stack;
  stack.emplace_back(std::move(*start), rel);
  while (!stack.empty()) {
    auto [dir, path] = std::move(stack.back());
    stack.pop_back();
    auto items = read_entries(dir);
    if (!items) continue;
    for (const auto& item : *items) {
      if (S_ISLNK(item.st.st_mode)) continue;
      const auto child = join(path, item.name);
      // Only what takes part in the sync counts: a fresh but excluded or oversized file does not
      // keep the folder in use.
      if (!is_included(root, child)) continue;
      if (S_ISDIR(item.st.st_mode)) {
        if (auto next = enter_dir(dir, item.name, false)) stack.emplace_back(std::move(*next), child);
      } else if (static_cast<std::uint64_t>(item.st.st_size) <= kMaxSyncFileSize) {
        const auto written = mtime_seconds(item.st.st_mtim);
        const auto read = item.st.st_atim.tv_sec;
        // The later of the two times decides, and the cut-off itself still counts as use. With now
        // = 10,000,000 the cut-off is 7,408,000: a file written at 5,000,000 and read at 7,408,000
        // keeps the folder in the scan.
        const auto time = read < 0 ? written : std::max<std::int64_t>(written, read);
        if (time >= cutoff) return false;
      }
    }
  }
  return true;
}

}  // namespace

IoResult<Scan> scan_folder(const SyncRoot& root, std::int64_t now_seconds) {
  Scan scan;
  struct stat st{};
  if (::stat(root.root.c_str(), &st) != 0) {
    // Only a root that does not exist gives the empty result; any other failure is an error.
    if (errno == ENOENT) {
      scan.root_missing = true;
      return scan;
    }
    return std::unexpected(system_error(errno));
  }
  const std::int64_t cutoff = std::max<std::int64_t>(now_seconds, 0) - kHoldIdleSeconds;
  auto top = resolve_dir(root, "", false);
  if (!top) return std::unexpected(top.error());
  std::vector<std::pair<Fd, std::string>> stack;
  stack.emplace_back(std::move(*top), std::string());
  while (!stack.empty()) {
    auto [dir, rel] = std::move(stack.back());
    stack.pop_back();
    // The root itself is never held back, whatever its name.
    if (root.hold_heavy && !rel.empty()) {
      const auto slash = rel.rfind('/');
      const std::string_view last = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
      // The name is tested first because idle walks the whole subtree. For "a/node_modules" the
      // name tested is "node_modules".
      if (heavy(last) && idle(root, rel, cutoff)) {
        // The trailing "/" marks the entry as a folder; nothing below it is listed.
        scan.listing.held.push_back(rel + "/");
        continue;
      }
    }
    auto items = read_entries(dir);
    if (!items) return std::unexpected(IoError{items.error().kind, (rel.empty() ? "." : rel) + ": " + items.error().message});
    for (const auto& item : *items) {
      if (S_ISLNK(item.st.st_mode)) continue;
      const auto path = join(rel, item.name);
      // The sync's own files, whatever the filters say (a download's temporary for the only file
      // of a root lies beside it); only those of recorded runs are ever removed.
      if (S_ISREG(item.st.st_mode) && part_tag_of(item.name)) {
        scan.parts.push_back(path);
        continue;
      }
      // Filtered before it is opened, so an excluded folder that cannot be read does not stop the
      // scan.
      if (!is_included(root, path)) continue;
      if (is_sync_temporary(path)) continue;
      if (S_ISDIR(item.st.st_mode)) {
        auto next = enter_dir(dir, item.name, false);
        if (!next) {
          // A folder that turned into something else meanwhile is passed over; one that cannot be
          // read stops the scan, or its files would look deleted.
          if (next.error().message == "not a folder" || next.error().message == "bad name" ||
              next.error().kind == IoError::Kind::not_found)
            continue;
          return std::unexpected(IoError{next.error().kind, path + ": " + next.error().message});
        }
        stack.emplace_back(std::move(*next), path);
      } else if (S_ISREG(item.st.st_mode)) {
        // Half-written files of the program's own atomic writes are not user data.
        if (util::is_write_temporary(item.name)) continue;
        if (static_cast<std::uint64_t>(item.st.st_size) > kMaxSyncFileSize) continue;
        // The hash stays empty, as no contents are read here. Inode and nanoseconds are kept
        // beside the whole seconds, which cannot tell apart two writes within one second.
        scan.listing.files[path] = Entry{static_cast<std::uint64_t>(item.st.st_size), mtime_seconds(item.st.st_mtim), {},
                                         static_cast<std::uint64_t>(item.st.st_ino), nanoseconds(item.st.st_mtim)};
      }
    }
  }
  // Folders come in the order of readdir and the stack; sorting makes the result independent of
  // it.
  std::sort(scan.listing.held.begin(), scan.listing.held.end());
  return scan;
}

IoResult<Scan> scan_folder(const SyncRoot& root) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return scan_folder(root, now);
}

}  // namespace velk::sync
