#pragma once
// Single files in pieces and deletions: a download is collected in "<name>.velk-part" beside its
// target and replaces the target in one rename only once complete; uploads read at most 32 MiB
// at a time; removal takes the folders that became empty with it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/paths.hpp"

namespace velk::sync {

inline constexpr std::uint64_t kMaxSyncFileSize = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kMaxReadChunk = 33'554'432;      // 32 MiB
inline constexpr std::string_view kPartSuffix = ".velk-part";

// Writes one chunk; true once the file is complete and in place. The last chunk sets the
// modification time and the executable bit (0755 or 0644). The part file is locked while a chunk
// goes in: a second writer gets "part file busy" instead of mixing its bytes in.
IoResult<bool> write_chunk(const SyncRoot& root, std::string_view path, std::uint64_t offset, std::uint64_t total,
                           std::int64_t mtime, bool executable, std::string_view bytes);
// Up to min(wanted, 32 MiB) bytes from `offset`; none at or past the end.
IoResult<std::string> read_chunk(const SyncRoot& root, std::string_view path, std::uint64_t offset, std::uint64_t wanted);
// Whether the owner may run the file; false for anything that cannot be opened.
bool is_executable(const SyncRoot& root, std::string_view path);
// Deletes the files, then their folders that became empty (never the root). Already gone is done.
IoResult<void> remove_files(const SyncRoot& root, const std::vector<std::string>& paths);

}  // namespace velk::sync
