#include "util/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace velk::util {
namespace {

std::atomic<WriteFailureWords> g_failure_words{nullptr};

// The failed `step` on `p` (a temporary file, or the target itself) of the write of `target`.
std::string failure(std::string_view step, const std::filesystem::path& p, const std::filesystem::path& target,
                    int err) {
  if (auto words = g_failure_words.load(std::memory_order_acquire)) return words(step, target, err);
  return fmt::format("{} {}: {}", step, p.string(), std::strerror(err));
}
std::string failure(std::string_view step, const std::filesystem::path& p, int err) { return failure(step, p, p, err); }

std::string rename_failure(const std::filesystem::path& from, const std::filesystem::path& target, int err) {
  if (auto words = g_failure_words.load(std::memory_order_acquire)) return words("rename", target, err);
  return fmt::format("rename {} -> {}: {}", from.string(), target.string(), std::strerror(err));
}

// The name is cut so that the temporary name stays within the system's 255 bytes.
constexpr std::size_t kNameKept = 200;
constexpr std::string_view kMark = ".velk";
constexpr std::string_view kSuffix = ".tmp";
// The companion a cached write fills and trades places with: ".<name>.velk-next".
constexpr std::string_view kNextSuffix = ".velk-next";

std::string temporary_name(const std::string& target_name) {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t unique = seed + counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  return fmt::format(".{}{}{}-{:016x}{}", target_name.substr(0, kNameKept), kMark, ::getpid(), unique, kSuffix);
}

// The process id a temporary name carries, none when the name is not one of ours.
std::optional<pid_t> temporary_owner(std::string_view name) {
  if (name.size() < 1 + kMark.size() + 2 + 16 + kSuffix.size() || name[0] != '.' || !name.ends_with(kSuffix))
    return std::nullopt;
  name.remove_suffix(kSuffix.size());
  std::string_view hex = name.substr(name.size() - 16);
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  name.remove_suffix(16);
  if (!name.ends_with('-')) return std::nullopt;
  name.remove_suffix(1);
  std::size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9') ++digits;
  if (digits == 0 || digits > 9) return std::nullopt;
  std::string_view number = name.substr(name.size() - digits);
  name.remove_suffix(digits);
  if (!name.ends_with(kMark) || name.size() <= kMark.size()) return std::nullopt;
  pid_t pid = 0;
  std::from_chars(number.data(), number.data() + number.size(), pid);
  return pid;
}

// A process that still runs (and may still be writing); this process's own earlier namesakes
// (a reused process id) do not count, as nothing of ours writes into a folder before its cleaning.
bool other_process_alive(pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// One key per folder however it is spelled ("a/b", "a/./b/", relative or absolute).
std::string folder_key(const std::filesystem::path& folder) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder.empty() ? std::filesystem::path(".") : folder, ec);
  auto normal = (ec ? folder : absolute).lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal.string();
}

// Locks handed out by key, kept only while someone holds or waits for them.
class KeyedLocks {
 public:
  struct Entry {
    std::mutex mutex;
    bool done = false;  // for folders: cleaned in this process
    std::size_t users = 0;
  };

  class Hold {
   public:
    Hold(KeyedLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      {
        std::lock_guard lock(owner_.mutex_);
        auto& slot = owner_.entries_[key_];
        if (!slot) slot = std::make_shared<Entry>();
        entry_ = slot;
        ++entry_->users;
      }
      entry_->mutex.lock();
    }
    ~Hold() {
      entry_->mutex.unlock();
      std::lock_guard lock(owner_.mutex_);
      if (--entry_->users == 0 && !owner_.keep_) owner_.entries_.erase(key_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Entry& entry() { return *entry_; }

   private:
    KeyedLocks& owner_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  // `keep`: entries stay after their last user (they remember `done`).
  explicit KeyedLocks(bool keep) : keep_(keep) {}

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  bool keep_;
};

// Never destroyed: a background task may still write a file while the process exits, after
// static objects are gone.
KeyedLocks& target_locks() {
  static KeyedLocks& locks = *new KeyedLocks(false);
  return locks;
}
// One entry per folder written or cleaned in this process: a few dozen at most.
KeyedLocks& folder_locks() {
  static KeyedLocks& locks = *new KeyedLocks(true);
  return locks;
}

std::size_t remove_leftovers(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    auto owner = temporary_owner(e->d_name);
    if (owner && !other_process_alive(*owner)) stale.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& name : stale) {
    // Only regular files (and dangling names): a folder of that name is none of ours.
    struct stat st {};
    auto path = folder / name;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<void, std::string> write_unlocked(const std::filesystem::path& path, const Fill& fill, bool sync) {
  auto folder = path.parent_path();
  const std::filesystem::path tmp = folder / temporary_name(path.filename().string());

  // A replaced file keeps its permission bits; a new one starts private.
  mode_t mode = 0600;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failure("create", tmp, path, errno));

  auto abandon = [&](std::string_view step, int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(failure(step, tmp, path, err));
  };

  int write_error = 0;
  auto put = [&](std::string_view piece) {
    const char* p = piece.data();
    std::size_t left = piece.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return false;
      }
      if (n == 0) {
        write_error = EIO;
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  };
  if (auto filled = fill(put); !filled) {
    if (write_error != 0) return abandon("write", write_error);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(filled.error()));
  }
  if (write_error != 0) return abandon("write", write_error);
  if (::fchmod(fd, mode) != 0) return abandon("chmod", errno);
  if (sync && ::fsync(fd) != 0) return abandon("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon("close", errno);

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(rename_failure(tmp, path, err));
  }

  if (!sync) return {};
  // Makes the rename itself durable. The new contents are in place by now: a folder that cannot
  // be opened for reading is skipped, and only a failing flush of the folder (an I/O error, after
  // which a power cut could bring back the old file) is reported.
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {};
  int synced = ::fsync(dir);
  int err = errno;
  ::close(dir);
  if (synced != 0 && err != EINVAL) return std::unexpected(failure("sync folder", folder, path, err));
  return {};
}

}  // namespace

bool is_write_temporary(std::string_view file_name) { return temporary_owner(file_name).has_value(); }

std::size_t clean_write_leftovers(const std::filesystem::path& folder) {
  KeyedLocks::Hold hold(folder_locks(), folder_key(folder));
  if (hold.entry().done) return 0;
  std::size_t removed = remove_leftovers(folder);
  hold.entry().done = true;
  return removed;
}

namespace {

std::expected<void, std::string> write_replacing(const std::filesystem::path& path, const Fill& fill, bool sync) {
  clean_write_leftovers(path.parent_path());
  std::filesystem::path target = path;
  {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (!ec) target = absolute.lexically_normal();
  }
  KeyedLocks::Hold hold(target_locks(), target.string());
  return write_unlocked(path, fill, sync);
}

Fill whole(std::string_view contents) {
  return [contents](const std::function<bool(std::string_view)>& put) -> std::expected<void, std::string> {
    (void)put(contents);
    return {};
  };
}

}  // namespace

std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view contents) {
  return write_replacing(path, whole(contents), true);
}

std::expected<void, std::string> write_atomic_from(const std::filesystem::path& path, const Fill& fill) {
  return write_replacing(path, fill, true);
}

std::expected<void, std::string> write_atomic_cached(const std::filesystem::path& path, std::string_view contents) {
  clean_write_leftovers(path.parent_path());
  std::filesystem::path target = path;
  {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (!ec) target = absolute.lexically_normal();
  }
  KeyedLocks::Hold hold(target_locks(), target.string());
  struct stat old {};
  const bool exists = ::lstat(path.c_str(), &old) == 0;
  // Anything but a plain file in the target's place takes the ordinary road.
  if (exists && !S_ISREG(old.st_mode)) return write_unlocked(path, whole(contents), false);
  const std::filesystem::path next = path.parent_path() / ("." + path.filename().string() + std::string(kNextSuffix));
  int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return write_unlocked(path, whole(contents), false);
  // The companion's length and mode, so it is cut and its mode set only when they differ: both
  // change the file's record, which costs a journal entry on every write.
  struct stat held {};
  if (::fstat(fd, &held) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(failure("write", next, path, err));
  }
  const mode_t mode = exists ? old.st_mode & 07777 : 0600;
  const char* p = contents.data();
  std::size_t left = contents.size();
  off_t at = 0;
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(failure("write", next, path, err));
    }
    p += n;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  const bool longer = held.st_size > static_cast<off_t>(contents.size());
  if ((longer && ::ftruncate(fd, static_cast<off_t>(contents.size())) != 0) ||
      ((held.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(failure("write", next, path, err));
  }
  if (::close(fd) != 0) return std::unexpected(failure("close", next, path, errno));
  // The companion and the target trade places; the old contents wait in the companion for the
  // next write. Without a target yet, or where the file system cannot trade names, a rename.
  if (exists && ::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (::rename(next.c_str(), path.c_str()) != 0)
    return std::unexpected(rename_failure(next, path, errno));
  return {};
}

std::expected<void, std::string> sync_to_disk(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("open", path, errno));
  int synced = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(failure("sync file", path, err));
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {};
  synced = ::fsync(dir);
  err = errno;
  ::close(dir);
  if (synced != 0 && err != EINVAL) return std::unexpected(failure("sync folder", folder, path, err));
  return {};
}

void set_write_failure_words(WriteFailureWords words) { g_failure_words.store(words, std::memory_order_release); }

std::expected<void, std::string> write_atomic_text(const std::filesystem::path& path,
                                                   std::string_view contents) {
  return write_atomic(path, contents);
}

}  // namespace velk::util
