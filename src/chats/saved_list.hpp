#pragma once
// The window's chat list as a program last made it, kept beside the chats' folder
// ("<data folder>/chats.list", next to chats.index, outside the synced folder) so that a later
// start whose chat files all still match the index reads this one file instead of every chat's
// bytes. It names what it was made of: the folder, the checksum of the index written with it (whose
// records are the files' stamps) and a digest of the chats' names in the list's order; the text
// follows, and a checksum of all of it ends the file.
//
// A cache: a file that is missing, cut short, altered, of another folder, of another index or of
// another order is not used (and is made anew once the listing has the list); it is never told as
// damage.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "chats/list_index.hpp"

namespace velk::chats {

// What a saved list must have been made of to be served.
struct SavedListKey {
  IndexedFolder folder;
  std::uint64_t index_sum = 0;  // list_index_sum of the index's bytes
  std::uint64_t order = 0;      // OrderDigest of the listed chats' names
  bool operator==(const SavedListKey&) const = default;
};

// The chats' file names in the list's order, as one number.
struct OrderDigest {
  std::uint64_t value = 0xcbf29ce484222325ull;
  void add(std::string_view name);
};

// "<parent of folder>/<folder's name>.list".
std::filesystem::path saved_list_path(const std::filesystem::path& folder);

// The checksum that ends the index's bytes (list_index_bytes); 0 for bytes too short to hold one.
std::uint64_t list_index_sum(std::string_view index_bytes);

// Writes the list atomically (util::write_atomic_from: a new file of the user's alone, on the disk
// before it replaces the old one). Errors: the write's.
std::expected<void, std::string> write_saved_list(const std::filesystem::path& path, const SavedListKey& key,
                                                  std::string_view text);

// A saved list as its file names it.
struct SavedList {
  SavedListKey key;
  std::string text;
};

// The saved list when the file is whole (its checksum holds); none otherwise. Its megabytes are
// read a piece at a time on a few threads: on a busy computer one thread's share of a processor
// took 35 to 150 ms for 17.7 MB.
std::optional<SavedList> read_saved_list(const std::filesystem::path& path);

// read_saved_list behind the caller's back, from the moment it is made: take() waits for it.
class SavedListRead {
 public:
  explicit SavedListRead(std::filesystem::path path);
  ~SavedListRead();
  SavedListRead(const SavedListRead&) = delete;
  SavedListRead& operator=(const SavedListRead&) = delete;
  std::optional<SavedList> take();

 private:
  std::optional<SavedList> read_;
  std::jthread reader_;
};

// The file's bytes for this list (what write_saved_list writes), for tests that make damaged ones.
std::string saved_list_bytes(const SavedListKey& key, std::string_view text);

}  // namespace velk::chats
