/*
 * Lists a folder's entries, judges from the file system's type whether inotify can be relied on
 * there, and drains an inotify queue into one record per name. The watch keeps only its descriptor
 * between calls: what take returns has left the queue, so the caller must act on it or store it.
 * When there is no descriptor or the report has a gap, the lost flag sends the caller back to
 * list_folder.
 */
#include "util/folder_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace velk::util {
namespace {

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::int64_t ctime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

}  // namespace

std::optional<std::vector<FolderFile>> list_folder(const std::filesystem::path& folder, bool with_stat,
                                                   const std::function<bool(std::string_view)>& wanted) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  const int fd = ::dirfd(dir);
  std::vector<FolderFile> out;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || entry->d_type == DT_DIR) continue;
    if (wanted && !wanted(name)) continue;
    FolderFile file{std::string(name), static_cast<std::uint64_t>(entry->d_ino)};
    // Some file systems do not fill in d_type, so only a stat can tell a sub-folder from a file
    // there.
    if (with_stat || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      // Flag 0 follows symbolic links: size and times are those of the target, while the inode
      // taken above is the link's own. A dangling link fails here and is left out.
      if (::fstatat(fd, entry->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
      if (with_stat) {
        file.mtime_ns = mtime_ns(st);
        file.ctime_ns = ctime_ns(st);
        file.size = static_cast<std::int64_t>(st.st_size);
      }
    }
    out.push_back(std::move(file));
  }
  ::closedir(dir);
  return out;
}

bool watch_sees_every_change(const std::filesystem::path& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  // The width and sign of f_type differ between platforms; the cast lets constants with the top
  // bit set, such as 0x9123683E, match everywhere.
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0xF2F52010:  // F2FS
    case 0x2FC12FC1:  // ZFS
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlay
      return true;
    default:
      return false;
  }
}

FolderWatch::FolderWatch(const std::filesystem::path& folder) {
  // Non-blocking, so that take ends with EAGAIN on an empty queue instead of waiting;
  // close-on-exec keeps the descriptor out of programs started later.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  // IN_ONLYDIR makes the call fail for a path that is not a folder, which leaves watching() false.
  constexpr std::uint32_t mask =
      IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
      IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd_, folder.c_str(), mask) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

FolderChanges FolderWatch::take() {
  FolderChanges out;
  if (fd_ < 0) {
    out.lost = true;
    return out;
  }
  std::unordered_map<std::string, std::size_t> at;  // name -> its place in out.names
  // The records are read in place, so the buffer needs the alignment of the event struct; the
  // kernel pads each name to keep the following records aligned.
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // EAGAIN: all taken. Anything else means the watch cannot be trusted any more.
      if (got == 0 || errno != EAGAIN) out.lost = true;
      break;
    }
    for (ssize_t pos = 0; pos < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + pos);
      // Moves on before any of the continues below, or a skipped event would be read again
      // forever.
      pos += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        out.lost = true;
        continue;
      }
      // An event without a name concerns the folder itself, not one of its entries.
      if (event->len == 0) continue;
      // len counts the padding zeros too, so the name ends at the first of them.
      std::string name(event->name, ::strnlen(event->name, event->len));
      auto [it, fresh] = at.try_emplace(name, out.names.size());
      if (fresh) out.names.push_back({std::move(name), false});
      // The flag is only ever raised: a file created and then written gives one record with
      // written true, while one merely renamed into place stays false.
      if ((event->mask & (IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB)) != 0) out.names[it->second].written = true;
    }
  }
  return out;
}

}  // namespace velk::util
