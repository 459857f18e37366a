#pragma once
// The chat store: the window's chats, one JSON file per chat in <data folder>/chats. The store
// reads only "id" and "updated" of a chat and keeps everything else as the window sent it (objects
// held with their members sorted by name). A save keeps at most 50 chats.
//
// A ".json" file of the folder that does not read as a chat is left where it is (a sync may still
// bring the good copy), its bytes are kept in <data folder>/damaged/chats (outside every synced
// folder) and the window is told; the same bytes are kept and told once.
//
// The listing keeps no chat in memory: it knows of each file only its stamp (inode, size, times),
// whether it is a chat, its listing key, and whether its bytes are already the chat as listed.
// The window's list is made of the files' own bytes. The last one made is kept (one buffer, at most
// kHeldListLimit bytes) while a watch on the folder reports no change of a chat file (written,
// renamed in or out, removed, its times or rights changed) and the store itself changed nothing;
// where the folder cannot be watched soundly (the system refused the watch, a file system that
// does not report every change, a chat file with a second name elsewhere), the list is made anew
// each time. What it knows of the chats it keeps beside the folder (chats/list_index.hpp), written
// behind the listings once they have been quiet for a moment, so the next program's first listing
// reads only what changed; with it the list itself (chats/saved_list.hpp), which that first
// listing sends as it is when every chat file is still as the index holds it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <thread>
#include <vector>

#include "chats/list_index.hpp"
#include "chats/saved_list.hpp"
#include "events/damage.hpp"

namespace velk::util {
struct FolderFile;
class FolderWatch;
}

namespace velk::chats {

struct ChatScan;

// The store's own error text, for every malformed chat or id.
inline constexpr std::string_view kInvalidChatId = "invalid chat id";

// How many chats a save leaves.
inline constexpr std::size_t kKeptChats = 50;

// The longest list text the store keeps for the next listing; a longer one is made anew each time.
inline constexpr std::size_t kHeldListLimit = std::size_t(32) << 20;

// 1 to 80 bytes of ASCII letters, digits, "-" and "_".
bool valid_chat_id(std::string_view id);

// "updated" as a signed 64-bit integer; 0 when missing, not an integer or out of range.
std::int64_t listing_key(const nlohmann::json& chat);

// True for names whose extension (after the last ".", which must not be the first character) is
// exactly "json": a.json and .a.json, not a.JSON, .json or a.json.tmp.
bool has_json_extension(std::string_view file_name);

// When the listing's index (list_index_path of the folder) is written.
struct IndexTimes {
  // After the last change the listings found: the index is written once they were quiet so long.
  std::chrono::milliseconds quiet{2000};
  // A file is kept in the index only once its last change is this old: a change within the same
  // tick of the file system's clock would leave its stamp as it was. A file read sooner is read
  // once more when it is that old, behind the listings.
  std::chrono::milliseconds settled{2000};
};

class ChatStore {
 public:
  // Creates the folder (with parents) when missing; a failure shows later as failed saves.
  // Removes temporaries a killed save left; prunes nothing (only saves do). `report` is where a
  // file that does not read is told; empty: events::report_damaged.
  using Report = std::function<void(const events::DamagedFile&)>;
  explicit ChatStore(std::filesystem::path folder, Report report = {}, IndexTimes index_times = {});

  // Where the bytes of damaged chat files are kept: <folder>/../damaged/chats.
  std::filesystem::path damaged_folder() const;
  ~ChatStore();

  const std::filesystem::path& folder() const { return folder_; }

  // Every readable chat, greatest listing key first; equal keys keep the folder's order. Turns
  // saved before turns had ids come with their derived ids (chats::with_turn_ids).
  std::vector<nlohmann::json> list();

  // The same list as one JSON array text: the chat files' bytes as they are, joined, where a file
  // already holds the chat as listed (the store's own writes do); other chats rebuilt once and kept
  // until their file changes. A file is checked again only when it changed since the last listing.
  std::vector<std::uint8_t> list_json();
  // The same text, shared (the window's list_chats): the one the store keeps while the folder is
  // unchanged, no copy made.
  using Text = std::shared_ptr<const std::string>;
  Text list_text();
  // Makes the list as list_text does, so the window's first listing finds it made (the program
  // does it at its start, before the window asks).
  void read_ahead();

  // Writes the chat merged with "<id>.json" as it is at this moment (chats::merge_chat, under the
  // store's lock), so turns another writer saved meanwhile stay; atomically (util::write_atomic),
  // then prunes to 50 chats. The chat just saved always stays: the oldest of the others go.
  // Errors: "invalid chat id" or the system's text of the failed write or rename.
  std::expected<void, std::string> save(const nlohmann::json& chat);

  // The same for the chat as JSON text (the window's save_chat). A new chat, or one whose text
  // already holds everything on disk, is written with its members sorted by name without being
  // built, so it costs little more than its text. Errors: the JSON reader's for text that does not
  // read, "invalid chat id", or the write's.
  std::expected<void, std::string> save_text(std::string_view chat);

  // Changes one chat as it is on disk at this moment, under the store's lock: `change` gets the
  // stored chat (its old turns with their derived ids; none when there is none) and gives the
  // chat to store, whose id must stay `id`. Errors: "invalid chat id", `change`'s, or the write's.
  using Change = std::function<std::expected<nlohmann::json, std::string>(std::optional<nlohmann::json> stored)>;
  std::expected<void, std::string> update(std::string_view id, const Change& change);

  // Removes "<id>.json"; a missing file counts as removed.
  std::expected<void, std::string> remove(std::string_view id);

 private:
  struct Known;
  // The kept list while nothing changed, else a new one (kept when it may be).
  Text list_text_locked();
  // Whether the watch reported no change since the kept list was made.
  bool held_still_true_locked();
  // `linked`, when given, is set when a listed chat file has more than one name (a write through
  // the other one is not seen by the folder's watch).
  std::string list_json_locked(bool* linked = nullptr);
  // `read_from`: the wall clock's time (ns) before the file was read. `scanned`: scan_chat(text)
  // when the caller made it already.
  const Known* check_locked(const std::string& name, const util::FolderFile& listed, int fd, std::string_view text,
                            std::int64_t read_from, const ChatScan* scanned = nullptr);
  std::optional<nlohmann::json> read_locked(std::string_view id) const;
  std::expected<void, std::string> write_locked(const std::string& id, const nlohmann::json& chat);
  std::expected<void, std::string> remove_locked(std::string_view id);
  void prune_locked(std::string_view keep_id);
  void keep_damaged(const std::string& name, std::string_view bytes, std::string_view why);
  void keep_if_damaged_locked(std::string_view id);
  // The first listing's look at the index of `folder`: what it keeps of files still as they were.
  // Run by a helper of that listing, which leaves the index's members to it until it ends.
  void take_index_locked(std::unordered_map<std::string, Known>& into, const IndexedFolder& folder);
  // Saves `text` (the kept list, of the index `key` names) unless it is saved already; none: no
  // saved list stays.
  void save_list(const Text& text, const SavedListKey& key);
  // The listing knows something new: the index is written once the listings have been quiet.
  void index_changed_locked();
  void index_loop();
  // Writes the index as the listing knows the folder now (files read too lately looked at once
  // more first); answers when to look again for files that were not settled yet.
  std::optional<std::chrono::steady_clock::time_point> write_index();

  std::filesystem::path folder_;
  std::unique_ptr<std::unordered_map<std::string, Known>> known_;  // by file name, what the last listing saw
  std::mutex mutex_;  // one listing, save-with-prune or deletion at a time
  Report report_;

  // Under mutex_: the list kept for the next listing, and the watch that tells when it is no longer
  // the folder's (made before the folder is read for the list, so no change in between is missed).
  Text held_;
  std::unique_ptr<util::FolderWatch> watch_;
  IndexedFolder held_folder_;  // the folder the kept list is of
  std::optional<std::uint64_t> made_order_;  // OrderDigest of the chats of the list last made whole
  std::optional<std::uint64_t> held_order_;  // the same of the kept list
  bool watch_refused_told_ = false;

  // Under mutex_: the index.
  IndexTimes index_times_;
  std::filesystem::path index_path_;
  IndexedFolder folder_id_;         // the folder as the last listing found it
  bool index_taken_ = false;        // the first listing looked at the index
  bool index_stale_ = false;        // this listing found something the index does not hold
  std::size_t index_hash_ = 0;      // of the index's bytes as last read or written
  std::optional<std::uint64_t> index_sum_;  // list_index_sum of the index the first listing took
  std::filesystem::path saved_path_;
  std::optional<SavedListKey> saved_key_;   // of the saved list as last read or written
  std::jthread index_writer_;       // started at the first change

  std::mutex index_mutex_;          // index_due_
  std::condition_variable_any index_wake_;
  std::optional<std::chrono::steady_clock::time_point> index_due_;
  std::stop_source index_stop_;
};

// The process-wide store over util::data_dir()/chats, created on first use.
ChatStore& store();

}  // namespace velk::chats
