#include "chats/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "chats/turns.hpp"
#include "json/json.hpp"
#include "json/sorted_writer.hpp"
#include "util/atomic_write.hpp"
#include "util/folder_cache.hpp"
#include "util/paths.hpp"

namespace velk::chats {
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::optional<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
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

std::optional<nlohmann::json> read_chat_file(const fs::directory_entry& entry) {
  if (!has_json_extension(entry.path().filename().string())) return std::nullopt;
  return read_chat_path(entry.path());
}

ChatStore::ChatStore(fs::path folder)
    : folder_(std::move(folder)),
      // A chat file may be written in place by someone else: its size and time are looked at too.
      cache_(std::make_unique<util::FolderCache<Listed>>(
          has_json_extension,
          [](const fs::path& path) -> std::optional<Listed> {
            auto chat = read_chat_path(path);
            if (!chat) return std::nullopt;
            const std::int64_t key = listing_key(*chat);
            return Listed{with_ids(std::move(*chat)), key};
          },
          true)) {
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

std::vector<nlohmann::json> ChatStore::list_locked() const {
  const auto listed = cache_->list(folder_);
  std::vector<const Listed*> order;
  order.reserve(listed.items->size());
  for (const auto& item : *listed.items) order.push_back(item.get());
  std::stable_sort(order.begin(), order.end(), [](const Listed* a, const Listed* b) { return a->key > b->key; });
  std::vector<nlohmann::json> out;
  out.reserve(order.size());
  for (const Listed* chat : order) out.push_back(chat->chat);
  return out;
}

std::vector<nlohmann::json> ChatStore::list() {
  std::lock_guard lock(mutex_);
  return list_locked();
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
  auto chat = change(read_locked(id));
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
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, std::string> ChatStore::remove(std::string_view id) {
  if (!valid_chat_id(id)) return std::unexpected(std::string(kInvalidChatId));
  std::lock_guard lock(mutex_);
  return remove_locked(id);
}

ChatStore::~ChatStore() = default;

ChatStore& store() {
  static ChatStore instance(util::data_dir() / "chats");
  return instance;
}

}  // namespace velk::chats
