#pragma once
// Batches of files as GNU tar archives held in memory: packed from a root for upload, applied
// to a root from a download (each file through a temporary that replaces its target in one rename).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sync/paths.hpp"
#include "sync/place.hpp"
#include "sync/plan.hpp"

namespace velk::sync {

struct Packed {
  std::string bytes;            // the archive
  FileMap entries;              // what went in: size and time as read from the open file
  std::vector<std::string> unreadable;  // listed but not packed (gone, a link, unreadable, changed size)
};
// Paths refused by the path check or excluded are left out without a word.
IoResult<Packed> pack_tar(const SyncRoot& root, const std::vector<std::string>& paths);

struct ApplyOptions {
  std::string tag;  // the run's tag for the temporaries; empty: a fresh one
  // What the run saw at each path it asked for; none: not asked for, so not written. Unset:
  // every entry is written without a check.
  std::function<std::optional<Expect>(const std::string& path)> expect = {};
};
struct Applied {
  std::vector<std::string> written;                          // in archive order
  std::vector<std::pair<std::string, std::string>> kept;     // path, conflict copy ("": not written)
  std::vector<std::string> local_copies;  // the copies of `kept` that hold this computer's version
  std::vector<std::pair<std::string, std::string>> skipped;  // path, why
  std::vector<Held> held;  // versions replaced, waiting for the run's last look (place.hpp)
};
// Writes the regular files of the archive, each through a temporary of the run that is checked
// and placed (place.hpp). An entry that cannot be written (a folder in the way, a name that is no
// UTF-8, a folder busy with another transfer) is skipped and named; only a broken archive ends
// the call, with what came before it applied.
IoResult<Applied> apply_tar(const SyncRoot& root, std::string_view archive, const ApplyOptions& options = {});

// Path ("\" turned into "/") to contents of every regular file; a later entry replaces an earlier one.
std::expected<std::map<std::string, std::string>, std::string> read_tar_files(std::string_view archive);

// An archive rebuilt from another one with only its regular files whose paths pass the relative
// path check and the root's filters (and `wanted`, when set), keeping each file's time and
// executable bit: what is handed to a tar program that would otherwise follow links, devices or
// absolute names in it.
struct TarMember {
  std::string path;
  std::string contents;
  std::int64_t mtime = 0;
  bool executable = false;
};
struct CleanTar {
  std::string bytes;
  FileMap entries;                   // size and time of every file kept
  std::vector<std::string> refused;  // regular members whose path failed the check or was not wanted
};
std::expected<CleanTar, std::string> clean_tar(std::string_view archive, const SyncRoot& root,
                                               const std::function<bool(const std::string&)>& wanted = {});
// An archive of one file (mode 0644).
std::string single_file_tar(std::string_view path, std::string_view contents, std::int64_t mtime);

// Names ending in ".velk-part" are never listed (the sync's own files and anything named like them).
bool is_sync_temporary(std::string_view name);

}  // namespace velk::sync
