#pragma once
// Putting a finished download in place without losing a local edit: before the cloud's version
// replaces a file, the file is checked against what the run saw when it planned. A file that
// changed since (or appeared where the run saw none) stays, and the cloud's version is kept
// beside it under a conflict name, or, where the root resolves conflicts otherwise, not written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/paths.hpp"

struct stat;

namespace velk::sync {

// What the run saw at a path before it writes there.
struct Expect {
  enum class Kind { any, absent, file };
  Kind kind = Kind::any;     // any: no check (a path inside a held folder, nothing seen)
  std::string stamp;         // kind file: the file's stamp as the scan saw it
  // Where the cloud's version goes when the check fails ("/"-separated, same folder as the path);
  // empty: it is not written, the local file stays and the next run resolves the path.
  std::string conflict_name;
};

// How a finished file ended up.
struct Placement {
  enum class How { replaced, kept_both, kept_local };
  How how = How::replaced;
  std::string copy;  // kept_both: the conflict copy's relative path
  // replaced: the version that left the name, still under its hidden name in the folder (with its
  // note, parts.hpp) until settle_displaced and then, unchanged, until the run's last look
  // (settle_held); empty when nothing is left to settle.
  std::string displaced;
  // kept_both: the copy holds this computer's version, written while the cloud's took its place;
  // else it holds the cloud's.
  bool local_copy = false;
};

// A version the run moved out of the way, kept under a hidden name until the run's last look.
struct Held {
  std::string name;   // the hidden name, in the folder of `path`
  std::string path;   // the relative path it left
  std::string stamp;  // the version the run meant to move
  std::string own = {};  // a placement's temporary as it stood before the swap (folders); or empty
  bool removal = false;  // moved by a removal: folders it leaves empty go with it
};

// A file written to after the run had set its old version aside and settled it, seen at the
// run's last look: kept at its path where that is free, else beside it.
struct LateWrite {
  std::string path;
  std::string kept_as;  // where it was kept; empty: back at its path
};

// A file's identity for the check: inode, size and modification time to the nanosecond. A write
// in place changes the time, an editor's save-as-new-file the inode.
std::string file_stamp(const struct stat& st);
std::string file_stamp(std::uint64_t ino, std::uint64_t size, std::int64_t mtime_ns);
// A modification time in nanoseconds since 1970.
std::int64_t nanoseconds(const struct timespec& time);

// Moves the finished temporary `temp` in `dir` (the folder of relative path `rel`) to the path's
// name, or aside as `expect` says. A conflict name that is taken gets a number (" (Cloud 2)").
IoResult<Placement> place_file(const Fd& dir, std::string_view temp, std::string_view rel, const Expect& expect);

// A program that looked the path up just before the swap may still write into the version that
// left (the kernel's open resolves the name, then truncates and writes, and can be held up in
// between): so that version is not removed at once but settled after a grace. Written since, it
// stays beside the cloud's version as "<name> (Local)" (the result says so); unchanged, it waits
// for the run's last look (the result's `displaced` still names it).
IoResult<Placement> settle_displaced(const Fd& dir, const Placement& placed, std::string_view rel, const Expect& expect);
// The run's last look at a version it set aside: unchanged (or still the placement's own
// temporary), it goes with its note; written since, it is kept at its path where that is free,
// else beside it as "<name> (Local)", and named. None when nothing was written to it.
IoResult<std::optional<LateWrite>> settle_held(const Fd& dir, const Held& held);

// One file a run removes, as its plan saw it (its stamp; empty: the run saw none, so it stays).
struct Removal {
  std::string path;
  std::string stamp;
};
// What became of a batch of removals. Each file is moved aside first and looked at there once a
// grace has passed: only the version the plan saw is removed.
struct Removed {
  std::vector<std::string> removed;  // moved aside as seen: gone for good at the run's last look
  // Changed since the plan, so not removed: path, and "" (at its path) or the name it stayed
  // under because a new file took its path meanwhile.
  std::vector<std::pair<std::string, std::string>> kept;
  std::vector<std::pair<std::string, std::string>> skipped;  // could not be moved: path, why
  std::vector<Held> held;  // the versions set aside, for the run's last look (remove_checked's caller keeps them)
};

// The note of a held version (parts.hpp), written before the version is moved; removed with it.
IoResult<void> write_note(const Fd& dir, const Held& held);
void remove_note(const Fd& dir, std::string_view held_name);
// Moves `from` to `rel`'s own name when that is free, else beside it as "<name> (Local)", "(Local
// 2)", ...; where it landed (empty: at its name).
IoResult<std::string> put_back(const Fd& dir, const std::string& from, std::string_view rel);
// Renames inside the folder without replacing anything: 0, or the error (EEXIST: the name is taken).
int rename_no_replace(const Fd& dir, const std::string& from, const std::string& to);
// How long a displaced version waits before it is settled: far longer than a program is held up
// inside one open on a busy machine, short beside a transfer.
inline constexpr int kDisplacedGraceMs = 200;

// The file's stamp now; none when nothing is there, "not a file" for anything but a plain file.
IoResult<std::optional<std::string>> stamp_at(const Fd& dir, const std::string& name);

// "notes/a (Cloud).md" numbered: "notes/a (Cloud 2).md" for n = 2; n < 2 gives the name itself.
std::string numbered_copy_name(std::string_view copy, int n);

}  // namespace velk::sync
