#pragma once
// What the chat listing found of each chat file, kept beside the chats' folder
// ("<data folder>/chats.index", outside the synced folder) so that a program's first listing
// reads only the files that are new or changed since: each record is a file's name, its stamp
// (inode, size, modification and change time) and its listing key. Only files that held a chat
// exactly as listed are kept; every other file is read again at each start, as before.
//
// The file is a cache: one that is missing, cut short, altered or of another folder reads as
// empty and is written anew; it is never told as damage.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::chats {

struct IndexedChat {
  std::string name;
  std::uint64_t ino = 0;
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t key = 0;
  bool operator==(const IndexedChat&) const = default;
};

// The folder the records are of: a folder removed and made again is another.
struct IndexedFolder {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const IndexedFolder&) const = default;
};

// "<parent of folder>/<folder's name>.index".
std::filesystem::path list_index_path(const std::filesystem::path& folder);

// The file's bytes for these records.
std::string list_index_bytes(const IndexedFolder& folder, const std::vector<IndexedChat>& records);

// The records of `bytes` when they are whole and of `folder`; none otherwise.
std::optional<std::vector<IndexedChat>> parse_list_index(std::string_view bytes, const IndexedFolder& folder);

}  // namespace velk::chats
