#include "sync/place.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velk::sync {
namespace {

std::string_view last_name(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// The stamp of the file at `name` now; none when nothing is there. A folder, link or anything
// else in the way is no local edit of the file: "not a file", and the path waits.
IoResult<std::optional<std::string>> stamp_at(const Fd& dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(system_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid("not a file"));
  return std::optional<std::string>(file_stamp(st));
}

bool unsupported(int e) { return e == EINVAL || e == ENOSYS || e == ENOTSUP; }

// Renames without replacing anything; EEXIST when the name is taken. Where the file system has no
// such rename, a look first (the gap is the system's, not ours).
int rename_new(const Fd& dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir.get(), from.c_str(), dir.get(), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!unsupported(errno)) return errno;
  struct stat st{};
  if (::fstatat(dir.get(), to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(dir.get(), from.c_str(), dir.get(), to.c_str()) == 0 ? 0 : errno;
}

// Moves `temp` to the first free numbered form of `copy` (a relative path in the same folder).
IoResult<std::string> move_to_free_name(const Fd& dir, const std::string& temp, std::string_view copy) {
  for (int n = 1; n <= 1000; ++n) {
    const std::string candidate = numbered_copy_name(copy, n);
    const int e = rename_new(dir, temp, std::string(last_name(candidate)));
    if (e == 0) return candidate;
    if (e != EEXIST) return std::unexpected(system_error(e));
  }
  return std::unexpected(IoError{IoError::Kind::other, "no free name for " + std::string(copy)});
}

IoResult<Placement> put_aside(const Fd& dir, const std::string& temp, const Expect& expect) {
  if (expect.conflict_name.empty()) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return Placement{Placement::How::kept_local, {}, {}};
  }
  auto moved = move_to_free_name(dir, temp, expect.conflict_name);
  if (!moved) return std::unexpected(moved.error());
  return Placement{Placement::How::kept_both, std::move(*moved), {}};
}

}  // namespace

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

std::string file_stamp(std::uint64_t ino, std::uint64_t size, std::int64_t mtime_ns) {
  return std::to_string(ino) + ":" + std::to_string(size) + ":" + std::to_string(mtime_ns);
}

std::string file_stamp(const struct stat& st) {
  return file_stamp(static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim));
}

IoResult<Placement> settle_displaced(const Fd& dir, const Placement& placed, std::string_view rel, const Expect& expect) {
  if (placed.displaced.empty()) return placed;
  auto left = stamp_at(dir, placed.displaced);
  // Gone, or no longer a plain file: nothing of the user's is there to keep or to remove.
  if (!left || !*left) return Placement{};
  if (**left == expect.stamp) {
    ::unlinkat(dir.get(), placed.displaced.c_str(), 0);
    return Placement{};
  }
  auto saved = move_to_free_name(dir, placed.displaced, std::string(rel) + " (Local)");
  if (!saved) return std::unexpected(saved.error());
  return Placement{Placement::How::kept_both, std::move(*saved), {}};
}

std::string numbered_copy_name(std::string_view copy, int n) {
  if (n < 2) return std::string(copy);
  const auto at = copy.rfind(" (Cloud)");
  if (at == std::string_view::npos) return std::string(copy) + " " + std::to_string(n);
  return std::string(copy.substr(0, at)) + " (Cloud " + std::to_string(n) + ")" + std::string(copy.substr(at + 8));
}

IoResult<Placement> place_file(const Fd& dir, std::string_view temp_name, std::string_view rel, const Expect& expect) {
  const std::string temp(temp_name);
  const std::string name(last_name(rel));
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  switch (expect.kind) {
    case Expect::Kind::any:
      if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return std::unexpected(system_error(errno));
      return Placement{};
    case Expect::Kind::absent: {
      const int e = rename_new(dir, temp, name);
      if (e == 0) return Placement{};
      if (e != EEXIST) return std::unexpected(system_error(e));
      if (auto there = stamp_at(dir, name); !there) return std::unexpected(there.error());
      return put_aside(dir, temp, expect);
    }
    case Expect::Kind::file: break;
  }
  auto now = stamp_at(dir, name);
  if (!now) return std::unexpected(now.error());
  if (!*now) {
    // Deleted since the plan: the cloud's change wins over the deletion, unless a file came back.
    const int e = rename_new(dir, temp, name);
    if (e == 0) return Placement{};
    if (e != EEXIST) return std::unexpected(system_error(e));
    return put_aside(dir, temp, expect);
  }
  if (**now != expect.stamp) return put_aside(dir, temp, expect);
  // Swapped rather than replaced, so the file that left is at hand: if it changed after the look,
  // it goes back and the cloud's version aside.
  if (::renameat2(dir.get(), temp.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
    if (!unsupported(errno)) return std::unexpected(system_error(errno));
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return std::unexpected(system_error(errno));
    return Placement{};
  }
  auto left = stamp_at(dir, temp);
  if (left && *left == expect.stamp) return Placement{Placement::How::replaced, {}, temp};
  if (::renameat2(dir.get(), temp.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
    // The local version must not stay under a name the cleaning removes.
    auto saved = move_to_free_name(dir, temp, std::string(rel) + " (Local)");
    if (!saved) return std::unexpected(saved.error());
    return Placement{Placement::How::kept_both, std::move(*saved), {}};
  }
  return put_aside(dir, temp, expect);
}

}  // namespace velk::sync
