#pragma once
// Putting a finished download in place without losing a local edit: before the cloud's version
// replaces a file, the file is checked against what the run saw when it planned. A file that
// changed since (or appeared where the run saw none) stays, and the cloud's version is kept
// beside it under a conflict name, or, where the root resolves conflicts otherwise, not written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  // replaced: the version that left the name, still under its hidden name in the folder until
  // settle_displaced (see there); empty when nothing is left to settle.
  std::string displaced;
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
// between): so that version is not removed at once but settled after a grace. Unchanged, it goes;
// written since, it stays beside the cloud's version as "<name> (Local)" (the result says so).
IoResult<Placement> settle_displaced(const Fd& dir, const Placement& placed, std::string_view rel, const Expect& expect);
// How long a displaced version waits before it is settled: far longer than a program is held up
// inside one open on a busy machine, short beside a transfer.
inline constexpr int kDisplacedGraceMs = 200;

// "notes/a (Cloud).md" numbered: "notes/a (Cloud 2).md" for n = 2; n < 2 gives the name itself.
std::string numbered_copy_name(std::string_view copy, int n);

}  // namespace velk::sync
