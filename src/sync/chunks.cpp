/*
 * Receives a file piece by piece and puts it in place, reads files in chunks, and removes files in
 * a way that can be undone while another program may still be writing to them. A download goes
 * from begin through write calls in offset order to a single rename, with the open folder
 * descriptor carrying the lock throughout. Removal moves a file aside under a noted name, waits,
 * then decides by its stamp. What remains held is judged again by settle_held_in, and read_note
 * rebuilds the same record from disk for a later run. Paths are checked first, and the work then
 * goes through opened folders.
 */
#include "sync/chunks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace velk::sync {
namespace {

// The filters are asked about the path as it was given, while callers go on with the normal form.
// Both failures give the same "bad path".
IoResult<std::string> checked_path(const SyncRoot& root, std::string_view path) {
  auto normal = check_rel_path(path);
  if (!normal || !is_included(root, path)) return std::unexpected(invalid("bad path"));
  return *normal;
}

}  // namespace

Download::Download(Fd dir, Fd file, std::string part, std::string rel, std::uint64_t total, Expect expect)
    : dir_(std::move(dir)), file_(std::move(file)), part_(std::move(part)), rel_(std::move(rel)), total_(total),
      expect_(std::move(expect)) {}

// The source is marked done, so its destructor does not unlink the part file that now belongs to
// the new object.
Download::Download(Download&& other) noexcept
    : dir_(std::move(other.dir_)), file_(std::move(other.file_)), part_(std::move(other.part_)), rel_(std::move(other.rel_)),
      total_(other.total_), expect_(std::move(other.expect_)), done_(std::exchange(other.done_, true)) {}

Download::~Download() {
  if (!done_ && dir_.get() >= 0) ::unlinkat(dir_.get(), part_.c_str(), 0);
}

IoResult<Download> Download::begin(const SyncRoot& root, std::string_view path, std::uint64_t total, std::string_view tag,
                                   Expect expect) {
  auto normal = checked_path(root, path);
  if (!normal) return std::unexpected(normal.error());
  if (total > kMaxSyncFileSize) return std::unexpected(invalid("bad size"));
  auto split = split_rel_path(*normal);
  if (!split) return std::unexpected(split.error());
  auto dir = resolve_dir(root, split->first, true);
  if (!dir) return std::unexpected(dir.error());
  // The whole transfer holds the folder. File systems without such locks (some network shares)
  // still keep transfers apart by their own part files.
  if (::flock(dir->get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return std::unexpected(IoError{IoError::Kind::other, "busy"});
  std::string part = part_name(tag);
  // O_EXCL makes an existing part name an error, so two transfers never share one file even where
  // the folder lock is not supported.
  const int fd = ::openat(dir->get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_error(errno));
  return Download(std::move(*dir), Fd(fd), std::move(part), *normal, total, std::move(expect));
}

IoResult<std::optional<Placement>> Download::write(std::uint64_t offset, std::int64_t mtime, bool executable,
                                                   std::string_view bytes) {
  if (done_) return std::unexpected(invalid("bad offset"));
  // The sum saturates instead of wrapping: 10 bytes at offset UINT64_MAX - 3 give UINT64_MAX,
  // which is past any total begin accepts, so the piece gets "bad size".
  const std::uint64_t end = bytes.size() > UINT64_MAX - offset ? UINT64_MAX : offset + bytes.size();
  if (end > total_) return std::unexpected(invalid("bad size"));
  struct stat st{};
  if (::fstat(file_.get(), &st) != 0) return std::unexpected(system_error(errno));
  // The part file's own length is the only progress counter. After 100 bytes only offset 100 is
  // accepted, so a repeated or skipped piece is refused.
  if (static_cast<std::uint64_t>(st.st_size) != offset) return std::unexpected(invalid("bad offset"));
  for (std::size_t done = 0; done < bytes.size();) {
    const auto n = ::pwrite(file_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // An empty file also completes here: total 0 with an empty piece at offset 0 gives end 0, which
  // is not below the total.
  if (end < total_) return std::optional<Placement>();
  if (::fchmod(file_.get(), executable ? 0755 : 0644) != 0) return std::unexpected(system_error(errno));
  // The time is set after the last pwrite, which would otherwise change it again. Mode, time and
  // fsync all come before the rename, so the target's name never shows a half-prepared file.
  if (auto set = set_mtime(file_, mtime); !set) return std::unexpected(set.error());
  if (::fsync(file_.get()) != 0) return std::unexpected(system_error(errno));
  auto placed = place_file(dir_, part_, rel_, expect_);
  if (!placed) return std::unexpected(placed.error());
  // A program may still have the replaced version open, so it gets a grace to finish writing
  // before that version is judged. dir_ stays open meanwhile, which keeps the folder locked.
  if (!placed->displaced.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kDisplacedGraceMs));
    placed = settle_displaced(dir_, *placed, rel_, expect_);
    if (!placed) return std::unexpected(placed.error());
  }
  // The transfer is over: its folder is free for the next one.
  done_ = true;
  file_ = Fd();
  dir_ = Fd();
  return std::optional<Placement>(std::move(*placed));
}

IoResult<std::string> read_chunk(const SyncRoot& root, std::string_view path, std::uint64_t offset, std::uint64_t wanted) {
  auto normal = checked_path(root, path);
  if (!normal) return std::unexpected(normal.error());
  auto file = open_for_read(root, *normal);
  if (!file) return std::unexpected(file.error());
  std::string out(std::min(wanted, kMaxReadChunk), '\0');
  std::size_t got = 0;
  // pread may return less than asked, so only 0 counts as the end. With a 10-byte file, offset 8
  // and wanted 5, the result is 2 bytes.
  while (got < out.size()) {
    const auto n = ::pread(file->get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

bool is_executable(const SyncRoot& root, std::string_view path) {
  auto normal = checked_path(root, path);
  if (!normal) return false;
  auto file = open_for_read(root, *normal);
  struct stat st{};
  return file && ::fstat(file->get(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

namespace {

// How many removals share one grace: enough that a batch waits once, few enough that the folders
// they hold open stay well inside the descriptor limit.
constexpr std::size_t kRemovalsPerGrace = 256;

}  // namespace

Removed remove_checked(const SyncRoot& root, const std::vector<Removal>& files, std::string_view tag) {
  Removed out;
  // The open folder travels with the held file, so the later look acts in the same folder even if
  // its path has changed by then.
  struct Moved {
    Fd dir;
    Held held;
  };
  std::vector<Moved> moved;
  // Looked at once the grace has passed: a program that opened the file before the move and
  // writes a moment later has written into the version set aside.
  auto look = [&] {
    if (moved.empty()) return;
    // One wait serves the whole batch: 600 moved files take three waits, for 256, 256 and 88.
    std::this_thread::sleep_for(std::chrono::milliseconds(kDisplacedGraceMs));
    for (auto& m : moved) {
      auto left = stamp_at(m.dir, m.held.name);
      // A file that has vanished from its held name counts as removed, like an unchanged one. A
      // stamp that cannot be read counts as changed, so the file is put back.
      if (left && (!*left || **left == m.held.stamp)) {
        out.removed.push_back(m.held.path);
        out.held.push_back(std::move(m.held));
        continue;
      }
      auto kept = put_back(m.dir, m.held.name, m.held.path);
      if (!kept) {
        // Still aside with its note: the run's last look, or the next run, tries again.
        out.skipped.emplace_back(m.held.path, kept.error().message);
        out.held.push_back(std::move(m.held));
        continue;
      }
      remove_note(m.dir, m.held.name);
      out.kept.emplace_back(m.held.path, std::move(*kept));
    }
    moved.clear();
  };
  for (const auto& f : files) {
    auto normal = check_rel_path(f.path);
    // Only paths already in normal form are taken.
    if (!normal || *normal != f.path || !is_included(root, f.path)) continue;
    auto split = split_rel_path(*normal);
    if (!split) continue;
    auto dir = resolve_dir(root, split->first, false);
    if (!dir) {
      if (dir.error().kind != IoError::Kind::not_found) out.skipped.emplace_back(f.path, dir.error().message);
      continue;
    }
    auto now = stamp_at(*dir, split->second);
    if (!now) {
      out.skipped.emplace_back(f.path, now.error().message);
      continue;
    }
    if (!*now) continue;  // gone already
    // Without a planned stamp there is nothing to compare with, so the file is kept. The empty
    // second value marks a file that was never moved.
    if (f.stamp.empty() || **now != f.stamp) {
      out.kept.emplace_back(f.path, "");
      continue;
    }
    Held held{part_name(tag), f.path, f.stamp, {}, true};
    // The note goes down before the rename, so a run killed between the two never leaves a held
    // file without its note.
    if (auto noted = write_note(*dir, held); !noted) {
      out.skipped.emplace_back(f.path, noted.error().message);
      continue;
    }
    if (const int e = rename_no_replace(*dir, split->second, held.name); e != 0) {
      remove_note(*dir, held.name);
      // ENOENT means the file went away after its stamp was read, so there is nothing to report.
      if (e != ENOENT) out.skipped.emplace_back(f.path, system_error(e).message);
      continue;
    }
    moved.push_back(Moved{std::move(*dir), std::move(held)});
    if (moved.size() >= kRemovalsPerGrace) look();
  }
  // Handles the last batch, which may be smaller than the limit.
  look();
  return out;
}

IoResult<std::optional<LateWrite>> settle_held_in(const SyncRoot& root, const Held& held) {
  auto split = split_rel_path(held.path);
  if (!split) return std::unexpected(split.error());
  auto top = resolve_dir(root, "", false);
  if (!top) {
    if (top.error().kind == IoError::Kind::not_found) return std::optional<LateWrite>();
    return std::unexpected(top.error());
  }
  // Each folder on the way stays open so that empty ones can be removed from the inside out. For
  // "a/b" the chain is root, a, b and the names are a, b: b is unlinked from a, then a from the
  // root. The first refusal, such as a folder with other files, ends the climb.
  std::vector<Fd> chain;
  std::vector<std::string> names;  // the name of chain[i] inside chain[i - 1]
  chain.push_back(std::move(*top));
  std::string_view rest = split->first;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    auto next = enter_dir(chain.back(), name, false);
    if (!next) {
      if (next.error().kind == IoError::Kind::not_found) return std::optional<LateWrite>();
      return std::unexpected(next.error());
    }
    chain.push_back(std::move(*next));
    names.emplace_back(name);
  }
  auto late = settle_held(chain.back(), held);
  // Folders go only when the look succeeded, found no late write and the file was held for a
  // removal.
  if (late && !*late && held.removal)
    for (std::size_t i = chain.size() - 1; i > 0; --i)
      if (::unlinkat(chain[i - 1].get(), names[i - 1].c_str(), AT_REMOVEDIR) != 0) break;
  return late;
}

std::optional<Held> read_note(const SyncRoot& root, std::string_view note_path) {
  auto split = split_rel_path(note_path);
  if (!split || !is_note_name(split->second)) return std::nullopt;
  auto file = open_for_read(root, note_path);
  if (!file) return std::nullopt;
  std::string text(4096, '\0');
  const auto n = ::pread(file->get(), text.data(), text.size(), 0);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  auto note = parse_note(text);
  if (!note) return std::nullopt;
  auto path = check_rel_path(note->path);
  if (!path || *path != note->path) return std::nullopt;
  auto in = split_rel_path(*path);
  // A note speaks only for a file of its own folder.
  if (!in || in->first != split->first) return std::nullopt;
  // The held name comes from the note's own file name, not from its text.
  return Held{held_of_note(split->second), note->path, note->stamp, note->own};
}

IoResult<void> remove_parts(const SyncRoot& root, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto normal = check_rel_path(path);
    if (!normal) continue;
    auto split = split_rel_path(*normal);
    // The name test confines deletion to part files; other paths are passed over silently.
    if (!split || !part_tag_of(split->second)) continue;
    auto dir = resolve_dir(root, split->first, false);
    if (!dir) {
      if (dir.error().kind == IoError::Kind::not_found) continue;
      return std::unexpected(dir.error());
    }
    // A part already gone counts as deleted. Any other failure ends the loop, leaving the later
    // paths untouched.
    if (::unlinkat(dir->get(), split->second.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(system_error(errno));
  }
  return {};
}

}  // namespace velk::sync
