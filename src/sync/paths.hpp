#pragma once
// Where a relative path chosen by the other side meets this computer's file system. Every file
// operation of the sync goes through these: a path is checked and normalised, and folders are
// entered one name at a time with openat from the root's descriptor, never following a link, so
// no spelling of a path and no link swapped in between check and use reaches outside the root.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::sync {

// An I/O failure: what kind (a missing entry is handled apart by the remover) and its text.
struct IoError {
  enum class Kind { invalid, not_found, other };
  Kind kind = Kind::other;
  std::string message;
};
template <class T>
using IoResult = std::expected<T, IoError>;

IoError invalid(std::string message);
// The error of the last failed system call (errno), kind not_found for ENOENT.
IoError system_error(int error_number);

// An open descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// One synchronised folder tree.
struct SyncRoot {
  std::filesystem::path root;
  std::vector<std::string> skip = {};             // wildcard patterns matched against every part
  std::optional<std::vector<std::string>> only = {};  // allowed first parts, when present
  std::optional<std::filesystem::path> base = {};  // a folder that must hold `root`; walks start there
  bool hold_heavy = false;                        // the scan holds idle tool-chain folders
  // Names left out at the root's top only (its first part): a folder of this computer's own, such
  // as a trash, while a deeper folder of that name still takes part.
  std::vector<std::string> skip_top = {};
};

SyncRoot with_only(SyncRoot root, std::vector<std::string> names);

// The normalised path ("/" between its plain parts), or none: empty, a backslash or NUL anywhere,
// a drive prefix, a leading "/", a first part ".", any "..", or no name left.
std::optional<std::string> check_rel_path(std::string_view text);
// "bad name" for an empty name, ".", "..", or one holding "/", "\" or NUL.
IoResult<void> check_name(std::string_view name);
// Parent folder (empty for a single name) and last name of a normalised path.
IoResult<std::pair<std::string, std::string>> split_rel_path(std::string_view normalised);
// Whether the path as received takes part in the sync (the `only` list and `skip_top` against its
// first part, then every part against `skip`).
bool is_included(const SyncRoot& root, std::string_view text);
// "*" stands for any run of characters; everything else matches itself, byte for byte.
bool wildcard_match(std::string_view pattern, std::string_view name);

// The folder at `rel_dir` under the root (empty: the root itself), every step verified; with
// `create`, missing folders are made on the way.
IoResult<Fd> resolve_dir(const SyncRoot& root, std::string_view rel_dir, bool create);
IoResult<Fd> walk_dirs(const std::filesystem::path& start, std::string_view rel, bool create);
IoResult<Fd> enter_dir(const Fd& dir, std::string_view name, bool create);

enum class OpenMode { read, write_existing, create_truncate };
// A regular file inside an entered folder; "symlink" for a link, "not a file" for anything else.
IoResult<Fd> open_in_dir(const Fd& dir, std::string_view name, OpenMode mode);
IoResult<Fd> open_for_read(const SyncRoot& root, std::string_view normalised);
// Renames inside one folder, replacing a file of the new name.
IoResult<void> rename_in_dir(const Fd& dir, std::string_view from, std::string_view to);

// Seconds since 1970 of a modification time, 0 before then.
std::int64_t mtime_seconds(const struct timespec& time);
// Sets the last-write time of an open file to whole seconds since 1970 (negative: 0), access time untouched.
IoResult<void> set_mtime(const Fd& file, std::int64_t seconds);

}  // namespace velk::sync
