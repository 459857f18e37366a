#pragma once
// Single files in pieces and deletions: a download is collected in a part file of the run beside
// its target and replaces the target in one rename only once complete; uploads read at most
// 32 MiB at a time; removal takes the folders that became empty with it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/parts.hpp"
#include "sync/paths.hpp"
#include "sync/place.hpp"

namespace velk::sync {

inline constexpr std::uint64_t kMaxSyncFileSize = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kMaxReadChunk = 33'554'432;      // 32 MiB

// One download in pieces. The pieces collect in a part file of the run (named with its tag, in
// the target's folder) that replaces the target in one rename once the last byte is in, after the
// check of `expect` (place.hpp). From the first piece to the rename the target's folder is locked
// for this transfer: a second transfer into it, from this program or another one sharing the
// folder, gets "busy" instead of mixing its bytes in. An unfinished part file is removed when the
// transfer is dropped; one a killed run left behind goes with its tag.
class Download {
 public:
  // "bad path" and "bad size" (a total over 512 MiB) before anything is touched.
  static IoResult<Download> begin(const SyncRoot& root, std::string_view path, std::uint64_t total,
                                  std::string_view tag, Expect expect);
  Download(Download&&) noexcept;
  Download& operator=(Download&&) = delete;
  ~Download();
  // One piece at `offset`, which must be the length received so far ("bad offset"; "bad size"
  // past the total); the piece that completes the file sets its modification time and executable
  // bit (0755 or 0644) and places it. The placement once complete, none while more is expected;
  // its `displaced` names the version it replaced where that waits for the run's last look.
  IoResult<std::optional<Placement>> write(std::uint64_t offset, std::int64_t mtime, bool executable,
                                           std::string_view bytes);
  const std::string& part() const { return part_; }

 private:
  Download(Fd dir, Fd file, std::string part, std::string rel, std::uint64_t total, Expect expect);
  Fd dir_;
  Fd file_;
  std::string part_;
  std::string rel_;
  std::uint64_t total_ = 0;
  Expect expect_;
  bool done_ = false;
};

// Up to min(wanted, 32 MiB) bytes from `offset`; none at or past the end.
IoResult<std::string> read_chunk(const SyncRoot& root, std::string_view path, std::uint64_t offset, std::uint64_t wanted);
// Whether the owner may run the file; false for anything that cannot be opened.
bool is_executable(const SyncRoot& root, std::string_view path);
// Deletes files the sync made itself (names part_name gives, whatever the root's filters say).
IoResult<void> remove_parts(const SyncRoot& root, const std::vector<std::string>& paths);

// Removes files as a run's plan saw them (place.hpp, Removed): each is moved aside under a name of
// the run's `tag` with its note, and once a grace has passed for its batch it is looked at there;
// changed, it goes back. Paths that fail the path check or the root's filters are left alone.
Removed remove_checked(const SyncRoot& root, const std::vector<Removal>& files, std::string_view tag);
// The run's last look at a held version (settle_held) in its folder; a removal's folders left
// empty go with it (never the root).
IoResult<std::optional<LateWrite>> settle_held_in(const SyncRoot& root, const Held& held);
// The held version a note of an earlier run names (the note's path relative to the root), or none
// for a note that cannot be read or names another folder than its own.
std::optional<Held> read_note(const SyncRoot& root, std::string_view note_path);

}  // namespace velk::sync
