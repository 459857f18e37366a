#include "sync/place.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sync/parts.hpp"

namespace velk::sync {
namespace {

std::string_view last_name(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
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

// Whether two plain files of the folder hold the same bytes.
bool same_contents(const Fd& dir, const std::string& a, const std::string& b) {
  auto fa = open_in_dir(dir, a, OpenMode::read);
  auto fb = open_in_dir(dir, b, OpenMode::read);
  struct stat sa{}, sb{};
  if (!fa || !fb || ::fstat(fa->get(), &sa) != 0 || ::fstat(fb->get(), &sb) != 0 || sa.st_size != sb.st_size) return false;
  std::string ba(1u << 16, '\0'), bb(1u << 16, '\0');
  for (off_t at = 0; at < sa.st_size;) {
    const auto na = ::pread(fa->get(), ba.data(), ba.size(), at);
    const auto nb = ::pread(fb->get(), bb.data(), bb.size(), at);
    if (na <= 0 || na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
    at += na;
  }
  return true;
}

// Moves `temp` to the first free numbered form of `copy` (a relative path in the same folder). A
// form that already holds the same bytes is that copy (written by a run that ended before it
// could record it): `temp` goes, and no second copy is made.
IoResult<std::string> move_to_free_name(const Fd& dir, const std::string& temp, std::string_view copy) {
  for (int n = 1; n <= 1000; ++n) {
    const std::string candidate = numbered_copy_name(copy, n);
    const std::string name(last_name(candidate));
    const int e = rename_new(dir, temp, name);
    if (e == 0) return candidate;
    if (e != EEXIST) return std::unexpected(system_error(e));
    if (same_contents(dir, temp, name)) {
      ::unlinkat(dir.get(), temp.c_str(), 0);
      return candidate;
    }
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

IoResult<std::optional<std::string>> stamp_at(const Fd& dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(system_error(errno));
  }
  // A folder, link or anything else in the way is no local edit of the file: the path waits.
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid("not a file"));
  return std::optional<std::string>(file_stamp(st));
}

IoResult<void> write_note(const Fd& dir, const Held& held) {
  const std::string name = note_name(held.name);
  const std::string text = note_text(HeldNote{held.stamp, held.path, held.own});
  Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return std::unexpected(system_error(errno));
  for (std::size_t done = 0; done < text.size();) {
    const auto n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void remove_note(const Fd& dir, std::string_view held_name) { ::unlinkat(dir.get(), note_name(held_name).c_str(), 0); }

int rename_no_replace(const Fd& dir, const std::string& from, const std::string& to) { return rename_new(dir, from, to); }

IoResult<std::string> put_back(const Fd& dir, const std::string& from, std::string_view rel) {
  const int e = rename_new(dir, from, std::string(last_name(rel)));
  if (e == 0) return std::string();
  if (e != EEXIST) return std::unexpected(system_error(e));
  return move_to_free_name(dir, from, std::string(rel) + " (Local)");
}

IoResult<std::optional<LateWrite>> settle_held(const Fd& dir, const Held& held) {
  auto left = stamp_at(dir, held.name);
  if (left && *left && **left != held.stamp && (held.own.empty() || **left != held.own)) {
    auto kept = put_back(dir, held.name, held.path);
    if (!kept) return std::unexpected(kept.error());  // it stays with its note: the next run tries again
    remove_note(dir, held.name);
    return std::optional<LateWrite>(LateWrite{held.path, std::move(*kept)});
  }
  if (left && *left) ::unlinkat(dir.get(), held.name.c_str(), 0);
  remove_note(dir, held.name);
  return std::optional<LateWrite>();
}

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
  if (!left || !*left) {
    remove_note(dir, placed.displaced);
    return Placement{};
  }
  if (**left == expect.stamp) return placed;
  auto saved = move_to_free_name(dir, placed.displaced, std::string(rel) + " (Local)");
  if (!saved) return std::unexpected(saved.error());
  remove_note(dir, placed.displaced);
  return Placement{Placement::How::kept_both, std::move(*saved), {}, true};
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
  // The note first: a run killed after the swap leaves the version that left to the next run's
  // settling. The temporary's own stamp tells the next run a swap that never happened.
  auto own = stamp_at(dir, temp);
  (void)write_note(dir, Held{temp, std::string(rel), expect.stamp, own && *own ? **own : std::string()});
  // Swapped rather than replaced, so the file that left is at hand: if it changed after the look,
  // it goes back and the cloud's version aside.
  if (::renameat2(dir.get(), temp.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    remove_note(dir, temp);
    if (!unsupported(e)) return std::unexpected(system_error(e));
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return std::unexpected(system_error(errno));
    return Placement{};
  }
  auto left = stamp_at(dir, temp);
  if (left && *left == expect.stamp) return Placement{Placement::How::replaced, {}, temp};
  remove_note(dir, temp);
  if (::renameat2(dir.get(), temp.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
    // The local version must not stay under a name the cleaning removes.
    auto saved = move_to_free_name(dir, temp, std::string(rel) + " (Local)");
    if (!saved) return std::unexpected(saved.error());
    return Placement{Placement::How::kept_both, std::move(*saved), {}, true};
  }
  return put_aside(dir, temp, expect);
}

}  // namespace velk::sync
