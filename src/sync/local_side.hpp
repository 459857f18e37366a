#pragma once
// Where a sync run reads and writes its root's files: a host folder (the shared file operations,
// every step checked under the root's descriptor) or the sandbox home (commands in the sandbox).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/paths.hpp"
#include "sync/place.hpp"
#include "sync/plan.hpp"
#include "sync/tar.hpp"

namespace velk::sync {

struct LocalScan {
  Listing listing;
  bool root_missing = false;  // the root does not exist (yet)
};

struct LocalChunk {
  std::string bytes;  // empty at or past the end
  bool executable = false;
};

// One file coming down in pieces; the side's lock on it lasts until the object is dropped.
class LocalDownload {
 public:
  virtual ~LocalDownload() = default;
  // The placement once the last piece is in, none while more is expected.
  virtual std::expected<std::optional<Placement>, std::string> write(std::uint64_t offset, std::int64_t mtime,
                                                                     bool executable, std::string_view bytes) = 0;
};

// What the run expects at each path of an archive it asked for; none: not asked for.
using Expectation = std::function<std::optional<Expect>(const std::string& path)>;

class LocalSide {
 public:
  virtual ~LocalSide() = default;
  virtual std::string where() const = 0;
  // The run's tag: every part file and temporary the side makes carries it.
  virtual void set_part_tag(std::string tag) = 0;
  virtual std::expected<LocalScan, std::string> scan() = 0;
  // A listed file's identity as the last scan saw it (place.hpp): a download replaces the file
  // only while it still matches.
  virtual std::string stamp_of(const std::string& path, const Entry& seen) const = 0;
  // Removes the part files and temporaries of earlier runs with these tags; the versions they set
  // aside are settled first, as their own last look would have (finish): those written to since
  // are kept and named.
  virtual std::expected<std::vector<LateWrite>, std::string> clean_parts(const std::vector<std::string>& tags) = 0;
  // Whether a part file or temporary of this run may still lie in the root (a step that failed
  // half-way, a version that could not be settled); false lets the run take its tag off the record.
  virtual bool left_parts() const = 0;
  // The run's last look at the versions it set aside (files it replaced or removed): unchanged
  // ones go; one written to since is kept and named.
  virtual std::vector<LateWrite> finish() = 0;
  virtual std::expected<Packed, std::string> pack(const std::vector<std::string>& paths) = 0;
  // Writes the archive's files the run asked for, each checked against what the run expects.
  virtual std::expected<Applied, std::string> unpack(std::string_view archive, const Expectation& expect) = 0;
  virtual std::expected<std::unique_ptr<LocalDownload>, std::string> begin_download(std::string_view path,
                                                                                    std::uint64_t total,
                                                                                    Expect expect) = 0;
  // At most 32 MiB from `offset`, and whether the file may be run.
  virtual std::expected<LocalChunk, std::string> read_chunk(std::string_view path, std::uint64_t offset) = 0;
  // Removes the files if they are still the versions the plan saw (place.hpp, Removed), in one
  // step for the batch.
  virtual std::expected<Removed, std::string> remove(const std::vector<Removal>& files) = 0;
  // The entries of those paths as they stand now; a path that cannot be read is left out.
  virtual FileMap current(const std::vector<std::string>& paths) = 0;
  // The same with the content's SHA-256 in each entry, read a piece at a time (every file the sync
  // carries, big ones too).
  virtual FileMap digests(const std::vector<std::string>& paths) = 0;
  virtual bool set_mtime(std::string_view path, std::int64_t mtime) = 0;
};

std::unique_ptr<LocalSide> folder_side(const SyncRoot& root);

}  // namespace velk::sync
