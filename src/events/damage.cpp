#include "events/damage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "events/events.hpp"
#include "json/json.hpp"
#include "util/atomic_write.hpp"
#include "util/keep_copy.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace velk::events {

template <class V>
void fields(V& v, Notice& n) {
  v.required("id", n.id);
  v("store", n.store);
  v("file", n.file);
  v("copy", n.copy);
  v("error", n.error);
  v("at", n.at);
  v("dismissed", n.dismissed);
  v("marked", n.marked);
  v("restored", n.restored);
}

namespace {

namespace fs = std::filesystem;

// Enough for every store to report a few times over; the oldest dismissed ones go first.
constexpr std::size_t kMaxNotices = 200;

struct NoticesFile {
  std::vector<Notice> notices;
};

template <class V>
void fields(V& v, NoticesFile& f) {
  v("notices", f.notices);
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool same_damage(const Notice& n, const DamagedFile& d) {
  return n.store == d.store && n.file == d.file.string() && n.copy == d.copy.string();
}

}  // namespace

NoticeBook::NoticeBook(fs::path file, std::function<std::int64_t()> now)
    : file_(std::move(file)), now_(now ? std::move(now) : system_now_ms) {}

void NoticeBook::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  auto bytes = util::read_file_bytes(file_);
  if (!bytes) return;
  auto read = json::read_record<NoticesFile>(*bytes);
  if (read) {
    notices_ = std::move(read->notices);
    return;
  }
  // The book itself is a store like the others: its bytes are kept and the loss is told.
  auto copy = util::keep_copy(fs::path(file_.string() + ".unreadable"), *bytes);
  util::logf("NOTICES", "{} unlesbar ({}); Kopie: {}", file_.filename().string(), read.error(),
             copy ? copy->string() : "keine, " + copy.error());
  Notice n;
  n.store = "file";
  n.file = file_.string();
  n.copy = copy ? copy->string() : std::string();
  n.error = read.error();
  n.at = now_();
  n.id = fmt::format("{:x}-{}", n.at, next_++);
  notices_.push_back(std::move(n));
}

void NoticeBook::save_locked() {
  // The oldest dismissed notices make room first, then the oldest of all.
  while (notices_.size() > kMaxNotices) {
    auto gone = std::find_if(notices_.begin(), notices_.end(), [](const Notice& n) { return n.dismissed; });
    notices_.erase(gone != notices_.end() ? gone : notices_.begin());
  }
  std::error_code ec;
  if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ec);
  if (auto written = util::write_atomic(file_, json::write_record_pretty(NoticesFile{notices_})); !written)
    util::logf("NOTICES", "{} nicht gespeichert: {}", file_.filename().string(), written.error());
}

std::optional<Notice> NoticeBook::report(const DamagedFile& damaged) {
  // Only what the sync carries is held back from it (the chats, heartbeats and code sessions, the
  // settings and the project list). Any other file (the mesh key, the spend and receipt records,
  // an entry of the sandbox's home moved out of the guard's way) is told, but nothing of it would
  // go up, so there is nothing to hold back and no version of it to send.
  static constexpr std::string_view kSynced[] = {"chat", "heartbeats", "code_session", "settings", "projects"};
  const bool fallback = std::find(std::begin(kSynced), std::end(kSynced), damaged.store) != std::end(kSynced);
  std::lock_guard lock(mutex_);
  load_locked();
  for (Notice& n : notices_) {
    if (!same_damage(n, damaged)) continue;
    // Still damaged: told already. Mended since and damaged again with the same bytes: the store
    // is on its fallback again, so the file is marked and told anew, also where the user hid the
    // notice of the first time (hiding never ends a mark). Hidden and no longer marked without a
    // mend: the user chose to send this computer's version, and that choice stands. An entry moved
    // aside is told once.
    if (n.marked || (n.dismissed && !n.restored) || !fallback) return std::nullopt;
    n.marked = true;
    n.restored = false;
    n.dismissed = false;
    n.at = now_();
    save_locked();
    return n;
  }
  Notice n;
  n.marked = fallback;
  n.store = damaged.store;
  n.file = damaged.file.string();
  n.copy = damaged.copy.string();
  n.error = damaged.error;
  n.at = now_();
  do n.id = fmt::format("{:x}-{}", n.at, next_++);
  while (std::any_of(notices_.begin(), notices_.end(), [&](const Notice& o) { return o.id == n.id; }));
  notices_.push_back(n);
  save_locked();
  return n;
}

std::vector<Notice> NoticeBook::open() {
  std::lock_guard lock(mutex_);
  load_locked();
  std::vector<Notice> out;
  for (const Notice& n : notices_) {
    if (!n.dismissed) out.push_back(n);
  }
  return out;
}

std::optional<Notice> NoticeBook::find(std::string_view id) {
  std::lock_guard lock(mutex_);
  load_locked();
  for (const Notice& n : notices_) {
    if (n.id == id) return n;
  }
  return std::nullopt;
}

bool NoticeBook::dismiss(std::string_view id) {
  std::lock_guard lock(mutex_);
  load_locked();
  for (Notice& n : notices_) {
    if (n.id != id) continue;
    if (!n.dismissed) {
      n.dismissed = true;
      save_locked();
    }
    return true;
  }
  return false;
}

bool NoticeBook::keep_this_version(std::string_view id) {
  std::lock_guard lock(mutex_);
  load_locked();
  const auto it = std::find_if(notices_.begin(), notices_.end(), [&](const Notice& n) { return n.id == id; });
  if (it == notices_.end()) return false;
  const std::string file = it->file;
  it->dismissed = true;
  for (Notice& n : notices_)
    if (n.file == file) n.marked = false;
  save_locked();
  return true;
}

std::vector<fs::path> NoticeBook::marked() {
  std::lock_guard lock(mutex_);
  load_locked();
  std::vector<fs::path> out;
  for (const Notice& n : notices_)
    if (n.marked && std::find(out.begin(), out.end(), fs::path(n.file)) == out.end()) out.emplace_back(n.file);
  return out;
}

bool NoticeBook::mend(const fs::path& file) {
  std::lock_guard lock(mutex_);
  load_locked();
  bool any = false;
  for (Notice& n : notices_)
    if (n.marked && fs::path(n.file) == file) {
      n.marked = false;
      n.restored = true;
      any = true;
    }
  if (any) save_locked();
  return any;
}

NoticeBook& notice_book() {
  static NoticeBook book(util::data_dir() / "notices.json");
  return book;
}

void report_damaged(const DamagedFile& damaged) {
  if (auto added = notice_book().report(damaged))
    emit("notice-event", nlohmann::json{{"kind", "damaged"}, {"id", added->id}});
}

std::vector<fs::path> damage_marked() { return notice_book().marked(); }

bool mend_damaged(const fs::path& file) {
  if (!notice_book().mend(file)) return false;
  emit("notice-event", nlohmann::json{{"kind", "mended"}, {"file", file.string()}});
  return true;
}

}  // namespace velk::events
