#include "activity/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "chats/store.hpp"
#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "util/atomic_write.hpp"
#include "util/folder_cache.hpp"
#include "util/paths.hpp"

namespace velk::activity {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

std::uint16_t default_random16() {
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  return static_cast<std::uint16_t>(engine() & 0xFFFF);
}

// Serialises the read-compare-write of the seen time within the process.
std::mutex g_seen_mutex;

bool is_entry_name(std::string_view name) { return name.ends_with(".json") && name != "_seen.json"; }

std::optional<Entry> read_entry_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  return parse_entry(*text);
}

}  // namespace

// The entries newest first; equal times keep the folder's order (the position breaks the tie, as
// a stable sort would).
struct Log::Sorted {
  std::uint64_t generation = 0;
  util::FolderCache<Entry>::Items items;  // in folder order
  std::vector<std::uint32_t> order;       // positions in `items`, newest first
};

// Entries are never changed once written (a file appears by rename), so the folder's names alone
// tell what is new.
struct Log::Index {
  util::FolderCache<Entry> files{is_entry_name, read_entry_file};
  std::mutex mutex;  // over the view below
  std::shared_ptr<const Sorted> sorted;  // of the listing's generation it names
};

std::string sandbox_place() {
  const char* v = std::getenv("VELK_SANDBOX");
  return v != nullptr && std::string_view(v) == "local" ? "cloud" : "pc";
}

std::string clean_title(std::string_view title) {
  std::string_view t = helpers::trim(title);
  if (helpers::char_count(t) <= kTitleChars) return std::string(t);
  return std::string(helpers::first_chars(t, kTitleChars)) + "\xE2\x80\xA6";
}

std::optional<Entry> parse_entry(std::string_view text) {
  auto entry = json::read_record<Entry>(text, json::ArrayForm::allowed);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

std::string entry_json(const Entry& entry) { return json::write_record(entry); }

std::optional<Entry> next_entry_file(const fs::directory_entry& entry) {
  if (!is_entry_name(entry.path().filename().string())) return std::nullopt;
  return read_entry_file(entry.path());
}

Log::Log(LogOptions options) : options_(std::move(options)), index_(std::make_shared<Index>()) {}

std::int64_t Log::now() const {
  if (options_.now_ms) return options_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::path Log::entries_dir() const {
  fs::path dir = options_.folder.empty() ? util::data_dir() / "activity" : options_.folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

void Log::record(std::string_view kind, std::string_view status, std::string_view title, std::string_view chat,
                 std::string_view session, double cost) {
  fs::path dir = entries_dir();
  Entry e;
  e.ts = now();
  e.place = options_.place ? options_.place() : sandbox_place();
  e.id = fmt::format("{}-{}-{:04x}", e.ts, e.place, options_.random16 ? options_.random16() : default_random16());
  e.kind = kind;
  e.status = status;
  e.title = clean_title(title);
  e.chat = chat;
  e.session = session;
  e.cost = cost;
  if (chats::valid_chat_id(e.id)) (void)util::write_atomic(dir / (e.id + ".json"), entry_json(e));

  std::int64_t cutoff = now() - kMaxAgeMs;
  const auto sorted = newest_first();
  for (std::size_t i = 0; i < sorted->order.size(); ++i) {
    const Entry& entry = *(*sorted->items)[sorted->order[i]];
    if (i < kMaxEntries && entry.ts >= cutoff) continue;
    // Ids come from files anyone may have written: only plain names are turned into paths.
    if (!chats::valid_chat_id(entry.id)) continue;
    std::error_code ec;
    fs::remove(dir / (entry.id + ".json"), ec);
  }
}

std::shared_ptr<const Log::Sorted> Log::newest_first() const {
  const auto listed = index_->files.list(entries_dir());
  std::lock_guard lock(index_->mutex);
  if (!index_->sorted || index_->sorted->generation != listed.generation) {
    auto sorted = std::make_shared<Sorted>();
    sorted->generation = listed.generation;
    sorted->items = listed.items;
    // Sorted as small keys: the entries themselves lie all over the memory.
    struct Key {
      std::int64_t ts;
      std::uint32_t pos;
    };
    std::vector<Key> keys;
    keys.reserve(listed.items->size());
    for (std::uint32_t i = 0; i < listed.items->size(); ++i) keys.push_back({(*listed.items)[i]->ts, i});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.ts != b.ts ? a.ts > b.ts : a.pos < b.pos; });
    sorted->order.reserve(keys.size());
    for (const Key& k : keys) sorted->order.push_back(k.pos);
    index_->sorted = std::move(sorted);
  }
  return index_->sorted;
}

std::vector<Entry> Log::list_entries() const {
  std::vector<Entry> out;
  for (const auto& e : *index_->files.list(entries_dir()).items) out.push_back(*e);
  return out;
}

std::vector<Entry> Log::since(std::int64_t t) const {
  const auto sorted = newest_first();
  std::vector<Entry> out;
  for (std::uint32_t pos : sorted->order) {
    const Entry& e = *(*sorted->items)[pos];
    if (e.ts <= t || out.size() == kSinceLimit) break;
    out.push_back(e);
  }
  return out;
}

std::int64_t Log::read_seen() const {
  auto text = read_text(entries_dir() / "_seen.json");
  if (!text) return 0;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return 0;
  auto it = value.find("seen");
  if (it == value.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

void Log::write_seen(std::int64_t at) {
  std::lock_guard lock(g_seen_mutex);
  if (read_seen() >= at) return;
  (void)util::write_atomic(entries_dir() / "_seen.json", fmt::format("{{\"seen\":{}}}", at));
}

void Log::mark_watched(std::optional<std::uint64_t> idle_ms) {
  const std::int64_t now_ms = now();
  const auto idle = static_cast<std::int64_t>(std::min<std::uint64_t>(idle_ms.value_or(0), static_cast<std::uint64_t>(INT64_MAX)));
  write_seen(idle >= now_ms ? 0 : now_ms - idle);
}

Log& default_log() {
  static Log instance;
  return instance;
}

}  // namespace velk::activity
