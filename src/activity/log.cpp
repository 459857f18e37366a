/*
 * Turns finished work into one JSON file per entry and answers queries about those files through a
 * shared EntryIndex. Recording writes the file first, tells the index about it, then asks the
 * index which entries exceed the count or age limit and removes their files. Queries pass the
 * folder to the index, which brings itself up to date before answering. The seen time and the
 * unread list bypass the index: they live in two side files, written under one process-wide mutex.
 */
#include "activity/log.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "activity/entry_index.hpp"
#include "chats/store.hpp"
#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "util/atomic_write.hpp"
#include "util/paths.hpp"
#include "util/task_stop.hpp"

namespace velk::activity {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  // An empty file yields an empty string, not nullopt; the JSON parse in the callers then discards
  // it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

std::uint16_t default_random16() {
  static std::mutex mutex;
  // The engine is shared by all threads and changes state with each draw, hence the lock around
  // it.
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  return static_cast<std::uint16_t>(engine() & 0xFFFF);
}

constexpr std::size_t kTrimAfter = 10'000;

// Serialises the read-compare-write of the seen time within the process.
std::mutex g_seen_mutex;

}  // namespace

std::string sandbox_place() {
  const char* v = std::getenv("VELK_SANDBOX");
  return v != nullptr && std::string_view(v) == "local" ? "cloud" : "pc";
}

std::string clean_title(std::string_view title) {
  std::string_view t = helpers::trim(title);
  // Characters are counted, not bytes: a title of 160 stays whole, one of 161 becomes its first
  // 160 plus the ellipsis, 161 in all.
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
  return read_entry_file(entry.path()).entry;
}

// The index must be owned by a shared_ptr, because its background write takes a weak_from_this. It
// reads options_.watch after the move, which relies on options_ being declared before index_.
Log::Log(LogOptions options)
    : options_(std::move(options)), index_(std::make_shared<EntryIndex>(options_.watch)) {}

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
                 std::string_view session, double cost, bool cost_assumed) {
  fs::path dir = entries_dir();
  Entry e;
  e.ts = now();
  e.place = options_.place ? options_.place() : sandbox_place();
  // At ts 1700000000000, place "pc" and random 0x2a the id is "1700000000000-pc-002a"; the random
  // part separates entries made in the same millisecond.
  e.id = fmt::format("{}-{}-{:04x}", e.ts, e.place, options_.random16 ? options_.random16() : default_random16());
  e.kind = kind;
  e.status = status;
  e.title = clean_title(title);
  e.chat = chat;
  e.session = session;
  e.cost = cost;
  if (cost_assumed && cost > 0) e.cost_assumed = true;
  const std::string name = e.id + ".json";
  // The index hears of the entry only once the file is in place, since wrote() stats it for the
  // inode.
  if (chats::valid_chat_id(e.id) && util::write_atomic(dir / name, entry_json(e))) index_->wrote(dir, name, e);

  // A prune of a large folder (a synchronised log of 100,000 entries takes seconds) gives way to
  // the program's quit, which asks every task to stop: what it leaves goes at the next record.
  const std::stop_token stop = util::current_task_stop();
  std::size_t pruned = 0;
  // beyond() returns copies and has released the index's lock by then, so calling removed() inside
  // the loop neither deadlocks nor disturbs the iteration.
  for (const Entry& entry : index_->beyond(dir, kMaxEntries, now() - kMaxAgeMs, stop)) {
    if (stop.stop_requested()) break;
    ++pruned;
    // Ids come from files anyone may have written: only plain names are turned into paths.
    if (!chats::valid_chat_id(entry.id)) continue;
    std::error_code ec;
    if (fs::remove(dir / (entry.id + ".json"), ec)) index_->removed(dir, entry.id + ".json");
  }
  // A big folder cut down (a synchronised log of 100,000 entries) frees a great many small blocks:
  // merged and handed back here, rather than by whichever allocation comes next (the window's
  // next look paid ~100 ms for it).
  if (pruned >= kTrimAfter) ::malloc_trim(0);
}

std::vector<Entry> Log::list_entries() const { return index_->listing(entries_dir()); }

void Log::prepare() const { index_->prepare(entries_dir()); }

std::vector<Entry> Log::since(std::int64_t t) const { return index_->newest(entries_dir(), t, kSinceLimit); }

std::int64_t Log::read_seen() const {
  auto text = read_text(entries_dir() / "_seen.json");
  if (!text) return 0;
  // With exceptions turned off, malformed text comes back as a discarded value, which reads as no
  // seen time.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return 0;
  auto it = value.find("seen");
  if (it == value.end()) return 0;
  // Tested first because is_number_integer() also holds for unsigned values. A number above
  // INT64_MAX counts as 0 instead of wrapping to a negative time.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

void Log::write_seen(std::int64_t at) {
  std::lock_guard lock(g_seen_mutex);
  // Read under the lock, so two threads cannot both pass the check and let the older time land
  // last.
  if (read_seen() >= at) return;
  (void)util::write_atomic(entries_dir() / "_seen.json", fmt::format("{{\"seen\":{}}}", at));
}

void Log::mark_watched(std::optional<std::uint64_t> idle_ms) {
  const std::int64_t now_ms = now();
  const auto idle = static_cast<std::int64_t>(std::min<std::uint64_t>(idle_ms.value_or(0), static_cast<std::uint64_t>(INT64_MAX)));
  // With now 1000 and idle 400 the seen time moves to 600; an idle of 1000 or more gives 0, which
  // leaves a stored time of 0 or later alone.
  write_seen(idle >= now_ms ? 0 : now_ms - idle);
}

std::vector<std::string> Log::read_unread() const {
  std::vector<std::string> out;
  auto text = read_text(entries_dir() / "_unread.json");
  if (!text) return out;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return out;
  auto it = value.find("unread");
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& id : *it)
    if (id.is_string() && out.size() < kSinceLimit) out.push_back(id.get<std::string>());
  return out;
}

void Log::write_unread(const std::vector<std::string>& ids) {
  std::lock_guard lock(g_seen_mutex);
  // With 130 ids, skip is 30 and the ids at positions 30 to 129 are stored.
  const std::size_t skip = ids.size() > kSinceLimit ? ids.size() - kSinceLimit : 0;
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = skip; i < ids.size(); ++i) list.push_back(ids[i]);
  (void)util::write_atomic(entries_dir() / "_unread.json", nlohmann::json{{"unread", std::move(list)}}.dump());
}

Log& default_log() {
  // Never destroyed: a task may still record or prune while the process exits.
  static Log* instance = new Log;
  return *instance;
}

}  // namespace velk::activity
