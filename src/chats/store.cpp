#include "chats/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "chats/scan.hpp"
#include "chats/turns.hpp"
#include "i18n/system_error.hpp"
#include "json/json.hpp"
#include "json/sorted_writer.hpp"
#include "util/atomic_write.hpp"
#include "util/folder_cache.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/service_thread.hpp"
#include "util/tasks.hpp"

namespace velk::chats {
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return i18n::system_error(err); }

// A file's identity, size, modification and change time: the same stamp, the same bytes.
struct Stamp {
  std::uint64_t ino = 0;
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const util::FolderFile& listed) { return Stamp{listed.ino, listed.size, listed.mtime_ns, listed.ctime_ns}; }

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> read_whole_fd(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto out = read_whole_fd(fd);
  ::close(fd);
  return out;
}

bool valid_chat(const nlohmann::json& chat) {
  if (!chat.is_object()) return false;
  auto it = chat.find("id");
  return it != chat.end() && it->is_string() && valid_chat_id(it->get_ref<const std::string&>());
}

}  // namespace

bool valid_chat_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::int64_t listing_key(const nlohmann::json& chat) {
  if (!chat.is_object()) return 0;
  auto it = chat.find("updated");
  if (it == chat.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

bool has_json_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

namespace {

std::optional<nlohmann::json> read_chat_path(const fs::path& path) {
  auto text = read_whole(path);
  if (!text) return std::nullopt;
  // A file nested past the JSON layer's limit is no chat of ours (and no walk over it is safe).
  if (!json::within_depth(*text)) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !valid_chat(value)) return std::nullopt;
  return value;
}

// A stored chat as every reader gets it: old turns carry the ids the merges know them by.
nlohmann::json with_ids(nlohmann::json chat) {
  if (auto turns = chat.find("turns"); turns != chat.end()) with_turn_ids(*turns);
  return chat;
}

}  // namespace

// What the listing knows of one file, from when it last read it.
struct ChatStore::Known {
  util::FolderFile listed;  // the file as the folder listing showed it then
  Stamp read;               // the opened file's own stamp: its bytes are the ones checked
  bool chat = false;
  std::int64_t key = 0;
  // The chat as listed, where the file's bytes are not that already (another writer's member
  // order, old turns without ids); none where they are.
  std::shared_ptr<const std::string> rebuilt;
  // What the index may keep: a chat as listed, read as the listing showed it, its last change
  // long enough ago that a later one shows in its stamp.
  bool lasting = false;
  // The file had more than one name when it was read.
  bool linked = false;
};

ChatStore::ChatStore(fs::path folder, Report report, IndexTimes index_times)
    : folder_(std::move(folder)),
      known_(std::make_unique<std::unordered_map<std::string, Known>>()),
      report_(std::move(report)),
      index_times_(index_times),
      index_path_(list_index_path(folder_)),
      saved_path_(saved_list_path(folder_)) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  // A kill can leave a save's temporary file: the temporaries go (also the "<id>.json.tmp" of
  // earlier versions).
  util::clean_write_leftovers(folder_);
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".json.tmp")) stale.push_back(it->path());
  }
  for (const auto& path : stale) fs::remove(path, ec);
  // Nothing is pruned here: only a save removes chats, so a folder that holds more (a save killed
  // before its prune, another device's chats) keeps them all until the next save.
}

namespace {

// `linked`, when given, is set when the file has more than one name.
Stamp stamp_of(int fd, bool* linked = nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  if (linked != nullptr && st.st_nlink > 1) *linked = true;
  return Stamp{static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Exactly `size` bytes into `out`; false when the file gave fewer or more.
bool read_exact(int fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  char more = 0;
  ssize_t n = 0;
  do n = ::read(fd, &more, 1);
  while (n < 0 && errno == EINTR);
  return n == 0;
}

class OpenFile {
 public:
  explicit OpenFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  // A file of the folder open as `folder`: the name alone is looked up.
  OpenFile(int folder, const std::string& name) : fd_(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC)) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  static OpenFile folder(const fs::path& path) { return OpenFile(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_;
};

// The files `which` of `files`, each opened, read whole and scanned, handed to `each` in that
// order (its place in `files`, its open descriptor, its text, the scan; unreadable ones left out).
// A large folder's first listing does a batch on a few threads at once: reading and scanning every
// chat's bytes was most of its time.
void read_and_scan(int folder, const std::vector<util::FolderFile>& files,
                   const std::vector<std::size_t>& which,
                   const std::function<void(std::size_t, int, const std::string&, const ChatScan&)>& each) {
  constexpr std::size_t kBatch = 256;
  struct Read {
    int fd = -1;
    std::optional<std::string> text;
    ChatScan scan;
  };
  std::vector<Read> batch;
  for (std::size_t from = 0; from < which.size(); from += kBatch) {
    const std::size_t n = std::min(kBatch, which.size() - from);
    batch.assign(n, Read{});
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) {
        Read& r = batch[i];
        r.fd = ::openat(folder, files[which[from + i]].name.c_str(), O_RDONLY | O_CLOEXEC);
        if (r.fd >= 0) r.text = read_whole_fd(r.fd);
        if (r.text) r.scan = scan_chat(*r.text);
      }
    };
    const unsigned threads = n >= 64 ? std::clamp(std::thread::hardware_concurrency(), 1u, 8u) : 1u;
    {
      std::vector<std::jthread> helpers;
      for (unsigned t = 1; t < threads; ++t) helpers.push_back(util::start_thread("chats read", work));
      work();
    }
    for (std::size_t i = 0; i < n; ++i) {
      Read& r = batch[i];
      if (r.fd >= 0 && r.text) each(which[from + i], r.fd, *r.text, r.scan);
      if (r.fd >= 0) ::close(r.fd);
    }
  }
}

}  // namespace

const ChatStore::Known* ChatStore::check_locked(const std::string& name, const util::FolderFile& listed, int fd,
                                                std::string_view text, std::int64_t read_from,
                                                const ChatScan* scanned) {
  Known k;
  k.listed = listed;
  k.read = stamp_of(fd, &k.linked);
  const ChatScan scan = scanned != nullptr ? *scanned : scan_chat(text);
  k.chat = scan.chat;
  k.key = scan.key;
  if (scan.chat && !scan.as_stored) {
    try {
      k.rebuilt = std::make_shared<const std::string>(json::dump(with_ids(nlohmann::json::parse(text))));
    } catch (const std::exception&) {
      k.chat = false;
    }
  }
  if (!k.chat) keep_damaged(name, text, "no chat: not a JSON object with a valid \"id\"");
  const std::int64_t settled = std::chrono::duration_cast<std::chrono::nanoseconds>(index_times_.settled).count();
  k.lasting = k.chat && !k.rebuilt && stamp_of(listed) == k.read && read_from - k.read.ctime_ns >= settled;
  index_stale_ = true;
  auto& slot = (*known_)[name];
  slot = std::move(k);
  return &slot;
}

// Before a save writes "<id>.json": a file there that does not read as a chat is kept first.
void ChatStore::keep_if_damaged_locked(std::string_view id) {
  const std::string name = std::string(id) + ".json";
  auto bytes = read_whole(folder_ / name);
  if (bytes && !scan_chat(*bytes).chat) keep_damaged(name, *bytes, "no chat: not a JSON object with a valid \"id\"");
}

std::string ChatStore::list_json_locked(bool* linked) {
  std::string out = "[";
  // A later start's first listing reads the list the last program saved while it looks at the
  // folder: whether that list may be sent is known only once every file was looked at.
  // So is the index, when the folder is still the one it was before the listing.
  const bool first = !index_taken_;
  std::optional<SavedListRead> saved_read;
  std::unordered_map<std::string, Known> indexed;
  IndexedFolder before;
  std::jthread index_read;
  if (first) {
    index_taken_ = true;
    if (util::watch_sees_every_change(folder_)) saved_read.emplace(saved_path_);
    if (struct stat st {}; ::stat(folder_.c_str(), &st) == 0)
      before = IndexedFolder{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    index_read = util::start_thread("chats index", [this, &indexed, before] { take_index_locked(indexed, before); });
  }
  auto files = util::list_folder(folder_, true, has_json_extension);
  // Files are opened by their name in the folder as it was listed.
  const OpenFile dir = OpenFile::folder(folder_);
  if (!files || dir.fd() < 0) {
    if (index_read.joinable()) index_read.join();
    index_taken_ = !first;
    known_->clear();
    out.push_back(']');
    return out;
  }
  // Whatever this listing finds that the index does not hold has it written, once, behind the listings.
  struct MarkStale {
    ChatStore& store;
    ~MarkStale() {
      if (!store.index_stale_) return;
      store.index_stale_ = false;
      store.index_changed_locked();
    }
  } mark_stale{*this};
  if (struct stat st {}; ::stat(folder_.c_str(), &st) == 0)
    folder_id_ = IndexedFolder{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  // What is known of files that are gone is forgotten; a new or changed file is read and checked.
  std::unordered_map<std::string, Known> earlier;
  earlier.swap(*known_);
  made_order_.reset();
  if (first) {
    index_read.join();
    if (before == folder_id_) {
      earlier.merge(indexed);
    } else {
      index_sum_.reset();
      index_stale_ = true;
    }
  }
  known_->reserve(files->size());
  struct Item {
    const util::FolderFile* file;
    const Known* known;
    std::size_t place;  // in the folder listing: equal keys keep its order
  };
  std::vector<Item> items;
  items.reserve(files->size());
  std::vector<std::size_t> unread;  // new and changed files, in listing order
  for (std::size_t i = 0; i < files->size(); ++i) {
    const util::FolderFile& file = (*files)[i];
    if (auto it = earlier.find(file.name);
        it != earlier.end() && it->second.listed.same_as(file) && it->second.listed.ctime_ns == file.ctime_ns) {
      auto placed = known_->emplace(file.name, std::move(it->second));
      earlier.erase(it);
      items.push_back({&file, &placed.first->second, i});
      continue;
    }
    unread.push_back(i);
  }
  // Files gone or changed: the index no longer holds what it should.
  if (!earlier.empty()) index_stale_ = true;
  const std::int64_t read_from = wall_clock_ns();
  read_and_scan(dir.fd(), *files, unread, [&](std::size_t place, int fd, const std::string& text, const ChatScan& scan) {
    const util::FolderFile& file = (*files)[place];
    items.push_back({&file, check_locked(file.name, file, fd, text, read_from, &scan), place});
  });
  std::erase_if(items, [](const Item& i) { return !i.known->chat; });
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.known->key != b.known->key ? a.known->key > b.known->key : a.place < b.place;
  });
  OrderDigest order;
  for (const Item& i : items) order.add(i.file->name);
  // A later start whose chat files are all as the index holds them, and the index held no other:
  // the list the last program saved of them is sent as it is, one file read instead of every chat.
  if (first && unread.empty() && earlier.empty() && index_sum_ && saved_read) {
    const SavedListKey key{folder_id_, *index_sum_, order.value};
    if (auto saved = saved_read->take(); saved && saved->key == key) {
      saved_key_ = key;
      made_order_ = order.value;
      return std::move(saved->text);
    }
    // None of these files: it is saved behind the listings.
    index_stale_ = true;
  }

  // Every chat's bytes go in at their place, a few files at once, while each file reads as it was
  // checked (the same stamp, every byte there); where one does not, the list is made again below,
  // one file after the other, that file checked again.
  {
    std::vector<std::size_t> at(items.size());
    std::size_t size = 1;
    bool sized = true;
    for (std::size_t k = 0; k < items.size(); ++k) {
      const Known& known = *items[k].known;
      if (k > 0) ++size;
      at[k] = size;
      if (!known.rebuilt && known.read.size < 0) sized = false;
      size += known.rebuilt ? known.rebuilt->size() : static_cast<std::size_t>(std::max<std::int64_t>(known.read.size, 0));
    }
    std::atomic<bool> same{sized};
    std::atomic<bool> any_linked{false};
    std::string whole;
    // The bytes are written where they go without the buffer being cleared first: clearing 18 MB
    // of new memory on one thread cost more than the reads that fill it on several. Reserved
    // first: GCC 12's resize_and_overwrite hands a larger size to the writer when it must grow.
    const std::size_t length = size + 1;
    whole.reserve(length);
    whole.resize_and_overwrite(length, [&](char* put, std::size_t) {
      put[0] = '[';
      put[length - 1] = ']';
      std::atomic<std::size_t> next{0};
      auto work = [&] {
        for (std::size_t k; same.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < items.size();) {
          if (k > 0) put[at[k] - 1] = ',';
          const Known& known = *items[k].known;
          if (known.rebuilt) {
            std::memcpy(put + at[k], known.rebuilt->data(), known.rebuilt->size());
            if (known.linked) any_linked = true;
            continue;
          }
          OpenFile f(dir.fd(), items[k].file->name);
          const auto bytes = static_cast<std::size_t>(known.read.size);
          bool two_names = false;
          if (f.fd() < 0 || !(stamp_of(f.fd(), &two_names) == known.read) || !read_exact(f.fd(), put + at[k], bytes))
            same = false;
          if (two_names) any_linked = true;
        }
      };
      const unsigned threads = items.size() >= 256 ? std::clamp(std::thread::hardware_concurrency(), 1u, 8u) : 1u;
      {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < threads; ++t) helpers.push_back(util::start_thread("chats list", work));
        work();
      }
      return same ? length : 0;
    });
    if (same) {
      if (linked != nullptr) *linked = any_linked;
      made_order_ = order.value;
      return whole;
    }
  }

  std::size_t total = 2 + items.size();
  for (const Item& i : items)
    total += i.known->rebuilt ? i.known->rebuilt->size() : static_cast<std::size_t>(std::max<std::int64_t>(i.known->read.size, 0));
  out.reserve(total);
  auto append = [&out](std::string_view text) { out.append(text); };
  for (const Item& i : items) {
    const std::size_t mark = out.size();
    if (mark > 1) out.push_back(',');
    if (i.known->rebuilt) {
      append(*i.known->rebuilt);
      if (i.known->linked && linked != nullptr) *linked = true;
      continue;
    }
    // The bytes go as they are while the file is the one checked; one changed since (another
    // writer's rename in between) is checked again, and listed at the place its old key had.
    OpenFile f(dir.fd(), i.file->name);
    if (f.fd() < 0) {
      out.resize(mark);
      continue;
    }
    const Stamp now = stamp_of(f.fd(), linked);
    if (now == i.known->read && now.size >= 0) {
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(now.size));
      if (read_exact(f.fd(), out.data() + at, static_cast<std::size_t>(now.size))) continue;
      out.resize(at);
      ::lseek(f.fd(), 0, SEEK_SET);
    }
    const std::int64_t again_from = wall_clock_ns();
    auto text = read_whole_fd(f.fd());
    const Known* again = text ? check_locked(i.file->name, *i.file, f.fd(), *text, again_from) : nullptr;
    if (!again || !again->chat) {
      out.resize(mark);
      continue;
    }
    append(again->rebuilt ? std::string_view(*again->rebuilt) : std::string_view(*text));
  }
  out.push_back(']');
  return out;
}

bool ChatStore::held_still_true_locked() {
  if (!held_ || !watch_) return false;
  const util::FolderChanges changes = watch_->take();
  if (changes.lost) {
    watch_.reset();
    return false;
  }
  // Only chat files make the list; a save's temporary file is no change until it is renamed.
  for (const auto& changed : changes.names)
    if (has_json_extension(changed.name)) return false;
  // The folder's path may lead to another folder now (a parent moved); its watch would not know.
  struct stat st {};
  return ::stat(folder_.c_str(), &st) == 0 &&
         held_folder_ == IndexedFolder{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

ChatStore::Text ChatStore::list_text_locked() {
  if (held_still_true_locked()) return held_;
  held_.reset();
  held_order_.reset();
  // The watch starts (or has what it holds thrown away) before the folder is read: any change from
  // here on is reported to the next listing, which makes the list anew.
  if (watch_) {
    if (watch_->take().lost) watch_.reset();
  }
  if (!watch_ || !watch_->watching()) {
    watch_ = std::make_unique<util::FolderWatch>(folder_);
    if (!watch_->watching() && !watch_refused_told_) {
      watch_refused_told_ = true;
      util::logf("CHATS", "Chat-Ordner nicht beobachtet; die Liste wird jedes Mal neu gelesen");
    }
  }
  const bool watched = watch_->watching() && util::watch_sees_every_change(folder_);
  struct stat st {};
  const bool found = ::stat(folder_.c_str(), &st) == 0;
  bool linked = false;
  auto text = std::make_shared<const std::string>(list_json_locked(&linked));
  if (watched && found && !linked && text->size() <= kHeldListLimit) {
    held_ = text;
    held_order_ = made_order_;
    held_folder_ = IndexedFolder{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  return text;
}

std::vector<std::uint8_t> ChatStore::list_json() {
  const Text text = list_text();
  return {text->begin(), text->end()};
}

ChatStore::Text ChatStore::list_text() {
  std::lock_guard lock(mutex_);
  return list_text_locked();
}

void ChatStore::read_ahead() {
  std::lock_guard lock(mutex_);
  (void)list_text_locked();
}

std::vector<nlohmann::json> ChatStore::list() {
  Text text;
  {
    std::lock_guard lock(mutex_);
    text = list_text_locked();
  }
  std::vector<nlohmann::json> out;
  auto all = nlohmann::json::parse(text->begin(), text->end(), nullptr, false);
  if (!all.is_array()) return out;
  out.reserve(all.size());
  for (auto& chat : all) out.push_back(std::move(chat));
  return out;
}

std::optional<nlohmann::json> ChatStore::read_locked(std::string_view id) const {
  auto chat = read_chat_path(folder_ / (std::string(id) + ".json"));
  if (!chat || (*chat)["id"] != id) return std::nullopt;
  return with_ids(std::move(*chat));
}

std::expected<void, std::string> ChatStore::write_locked(const std::string& id, const nlohmann::json& chat) {
  std::string bytes;
  try {
    bytes = json::dump(chat);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  held_.reset();
  if (auto written = util::write_atomic(folder_ / (id + ".json"), bytes); !written) return written;
  // Pruning runs under the same lock, so no other save can slip in between and the chat just
  // written is never the one that goes.
  prune_locked(id);
  return {};
}

std::expected<void, std::string> ChatStore::save(const nlohmann::json& chat) {
  if (!valid_chat(chat)) return std::unexpected(std::string(kInvalidChatId));
  const std::string id = chat["id"].get<std::string>();
  std::lock_guard lock(mutex_);
  auto stored = read_locked(id);
  if (!stored) keep_if_damaged_locked(id);
  return write_locked(id, stored ? merge_chat(chat, std::move(*stored)) : chat);
}

std::expected<void, std::string> ChatStore::save_text(std::string_view text) {
  std::optional<std::string> id;
  if (auto span = json::top_level_member(text, "id")) {
    auto value = json::parse(text.substr(span->first, span->second - span->first));
    if (value && value->is_string() && valid_chat_id(value->get_ref<const std::string&>()))
      id = value->get<std::string>();
  }
  if (!id) {
    // Text that does not read says why; a chat without a usable id is refused as such.
    if (auto checked = json::check_text(text); !checked)
      return std::unexpected(checked.error());
    return std::unexpected(std::string(kInvalidChatId));
  }
  std::lock_guard lock(mutex_);
  if (auto stored = read_locked(*id)) {
    // The window's copy may lack turns saved since it last listed (a heartbeat run's, another
    // device's): they are merged in rather than written over.
    auto chat = json::parse(text);
    if (!chat) return std::unexpected(chat.error());
    if (!valid_chat(*chat)) return std::unexpected(std::string(kInvalidChatId));
    return write_locked(*id, merge_chat(std::move(*chat), std::move(*stored)));
  }
  keep_if_damaged_locked(*id);
  held_.reset();
  auto written = util::write_atomic_from(folder_ / (*id + ".json"), [text](const auto& put) {
    return json::write_sorted(text, put);
  });
  if (!written) return written;
  prune_locked(*id);
  return {};
}

std::expected<void, std::string> ChatStore::update(std::string_view id, const Change& change) {
  if (!valid_chat_id(id)) return std::unexpected(std::string(kInvalidChatId));
  std::lock_guard lock(mutex_);
  auto stored = read_locked(id);
  if (!stored) keep_if_damaged_locked(id);
  auto chat = change(std::move(stored));
  if (!chat) return std::unexpected(chat.error());
  if (!valid_chat(*chat) || (*chat)["id"] != id) return std::unexpected(std::string(kInvalidChatId));
  return write_locked(std::string(id), *chat);
}

void ChatStore::prune_locked(std::string_view keep_id) {
  // Most saves find fewer files than chats kept: then only the folder's names are read.
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (has_json_extension(it->path().filename().string())) files.push_back(it->path());
  }
  if (files.size() <= kKeptChats) return;
  // The listing keys of the readable chats, one file at a time and without building any chat.
  struct Listed {
    std::string id;
    std::int64_t key = 0;
  };
  std::vector<Listed> listed;
  auto member = [](std::string_view text, std::string_view key) -> std::optional<nlohmann::json> {
    auto span = json::top_level_member(text, key);
    if (!span) return std::nullopt;
    auto value = json::parse(text.substr(span->first, span->second - span->first));
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  for (const auto& path : files) {
    auto text = read_whole(path);
    if (!text || !json::check_text(*text)) continue;
    auto id = member(*text, "id");
    if (!id || !id->is_string() || !valid_chat_id(id->get_ref<const std::string&>())) continue;
    nlohmann::json keyed = nlohmann::json::object();
    if (auto updated = member(*text, "updated")) keyed["updated"] = std::move(*updated);
    listed.push_back({id->get<std::string>(), listing_key(keyed)});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.key > b.key; });
  std::size_t kept = keep_id.empty() ? 0 : 1;  // the chat just saved
  for (const auto& chat : listed) {
    if (chat.id == keep_id) continue;
    if (kept < kKeptChats) {
      ++kept;
      continue;
    }
    (void)remove_locked(chat.id);
  }
}

std::expected<void, std::string> ChatStore::remove_locked(std::string_view id) {
  fs::path target = folder_ / (std::string(id) + ".json");
  held_.reset();
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, std::string> ChatStore::remove(std::string_view id) {
  if (!valid_chat_id(id)) return std::unexpected(std::string(kInvalidChatId));
  std::lock_guard lock(mutex_);
  return remove_locked(id);
}

void ChatStore::take_index_locked(std::unordered_map<std::string, Known>& into, const IndexedFolder& folder) {
  auto bytes = read_whole(index_path_);
  auto records = bytes ? parse_list_index(*bytes, folder) : std::nullopt;
  // Missing, damaged or another folder's: the listing reads every file and writes it anew.
  if (!records) {
    index_stale_ = true;
    return;
  }
  index_hash_ = std::hash<std::string_view>{}(*bytes);
  index_sum_ = list_index_sum(*bytes);
  into.reserve(records->size());
  for (IndexedChat& r : *records) {
    Known k;
    k.listed = util::FolderFile{r.name, r.ino, r.mtime_ns, r.size, r.ctime_ns};
    k.read = Stamp{r.ino, r.size, r.mtime_ns, r.ctime_ns};
    k.chat = true;
    k.key = r.key;
    k.lasting = true;
    into.emplace(std::move(r.name), std::move(k));
  }
}

std::optional<std::chrono::steady_clock::time_point> ChatStore::write_index() {
  const std::stop_token stop = index_stop_.get_token();
  auto record_of = [](const std::string& name, const Known& k) {
    return IndexedChat{name, k.read.ino, k.read.size, k.read.mtime_ns, k.read.ctime_ns, k.key};
  };
  // Chats read before their last change was settled are read once more, off the listing's lock.
  std::vector<IndexedChat> unsettled;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, k] : *known_)
      if (k.chat && !k.rebuilt && !k.lasting && stamp_of(k.listed) == k.read) unsettled.push_back(record_of(name, k));
  }
  const std::int64_t settled = std::chrono::duration_cast<std::chrono::nanoseconds>(index_times_.settled).count();
  const std::int64_t now = wall_clock_ns();
  std::optional<std::int64_t> next_settled;
  std::vector<IndexedChat> confirmed;
  for (const IndexedChat& c : unsettled) {
    if (stop.stop_requested()) return std::nullopt;
    if (now - c.ctime_ns < settled) {
      next_settled = std::min(next_settled.value_or(c.ctime_ns + settled), c.ctime_ns + settled);
      continue;
    }
    OpenFile f(folder_ / c.name);
    const Stamp stamp{c.ino, c.size, c.mtime_ns, c.ctime_ns};
    if (f.fd() < 0 || !(stamp_of(f.fd()) == stamp)) continue;
    auto text = read_whole_fd(f.fd());
    if (!text || !(stamp_of(f.fd()) == stamp)) continue;
    const ChatScan scan = scan_chat(*text);
    if (scan.chat && scan.as_stored && scan.key == c.key) confirmed.push_back(c);
  }
  std::vector<IndexedChat> records;
  IndexedFolder where;
  Text list;  // saved with the index where it is the folder's as the index holds it
  SavedListKey list_key;
  {
    std::lock_guard lock(mutex_);
    for (const IndexedChat& c : confirmed) {
      auto it = known_->find(c.name);
      if (it != known_->end() && it->second.chat && !it->second.rebuilt &&
          it->second.read == Stamp{c.ino, c.size, c.mtime_ns, c.ctime_ns})
        it->second.lasting = true;
    }
    records.reserve(known_->size());
    for (const auto& [name, k] : *known_)
      if (k.lasting) records.push_back(record_of(name, k));
    where = folder_id_;
    if (held_ && !held_still_true_locked()) held_.reset();
    if (held_ && held_order_ && records.size() == known_->size()) {
      list = held_;
      list_key.folder = held_folder_;
      list_key.order = *held_order_;
    }
  }
  std::sort(records.begin(), records.end(), [](const IndexedChat& a, const IndexedChat& b) { return a.name < b.name; });
  const std::string bytes = list_index_bytes(where, records);
  const std::size_t hash = std::hash<std::string_view>{}(bytes);
  // The list before its index: a program ended once the index is written finds both.
  list_key.index_sum = list_index_sum(bytes);
  save_list(list, list_key);
  bool same = false;
  {
    std::lock_guard lock(mutex_);
    same = hash == index_hash_;
  }
  if (!same) {
    // A cache: a write the disk never got costs the next start a longer first listing, nothing more.
    if (auto written = util::write_atomic_cached(index_path_, bytes); !written) {
      util::logf("CHATS", "Verzeichnis der Chats nicht geschrieben: {}", written.error());
    } else {
      std::lock_guard lock(mutex_);
      index_hash_ = hash;
    }
  }
  if (!next_settled) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(*next_settled - wall_clock_ns());
}

ChatStore::~ChatStore() {
  index_stop_.request_stop();
  index_wake_.notify_all();
  if (index_writer_.joinable()) index_writer_.join();
}

ChatStore& store() {
  static ChatStore instance(util::data_dir() / "chats");
  return instance;
}

}  // namespace velk::chats
