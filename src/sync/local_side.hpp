#pragma once
// Where a sync run reads and writes its root's files: a host folder (the shared file operations,
// every step checked under the root's descriptor) or the sandbox home (commands in the sandbox).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/paths.hpp"
#include "sync/plan.hpp"
#include "sync/tar.hpp"

namespace velk::sync {

struct LocalScan {
  Listing listing;
  bool root_missing = false;           // the root does not exist (yet)
  std::vector<std::string> leftovers;  // part files and temporaries of killed transfers
};

struct LocalChunk {
  std::string bytes;  // empty at or past the end
  bool executable = false;
};

class LocalSide {
 public:
  virtual ~LocalSide() = default;
  virtual std::string where() const = 0;
  virtual std::expected<LocalScan, std::string> scan() = 0;
  virtual std::expected<Packed, std::string> pack(const std::vector<std::string>& paths) = 0;
  // The paths written, in archive order.
  virtual std::expected<std::vector<std::string>, std::string> unpack(std::string_view archive) = 0;
  virtual std::expected<void, std::string> write_chunk(std::string_view path, std::uint64_t offset, std::uint64_t total,
                                                       std::int64_t mtime, bool executable, std::string_view bytes) = 0;
  // At most 32 MiB from `offset`, and whether the file may be run.
  virtual std::expected<LocalChunk, std::string> read_chunk(std::string_view path, std::uint64_t offset) = 0;
  virtual std::expected<void, std::string> remove(const std::vector<std::string>& paths) = 0;
  // The entries of those paths as they stand now; a path that cannot be read is left out.
  virtual FileMap current(const std::vector<std::string>& paths) = 0;
  virtual bool set_mtime(std::string_view path, std::int64_t mtime) = 0;
};

std::unique_ptr<LocalSide> folder_side(const SyncRoot& root);

}  // namespace velk::sync
