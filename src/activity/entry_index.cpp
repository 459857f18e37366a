#include "activity/entry_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include "util/atomic_write.hpp"
#include "util/fd.hpp"
#include "util/folder_cache.hpp"
#include "util/packed.hpp"
#include "util/tasks.hpp"

namespace velk::activity {
namespace fs = std::filesystem;

bool is_entry_name(std::string_view name) {
  return name.ends_with(".json") && name != "_seen.json" && name != "_unread.json";
}

EntryFile read_entry_file(const fs::path& file) {
  EntryFile out;
  // Not blocking: a pipe put there by someone must not hold the caller up.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Missing, or there but not ours to read (it still stands in the listing).
    out.found = errno != ENOENT && errno != ENOTDIR;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
    out.found = true;
    out.ino = static_cast<std::uint64_t>(st.st_ino);
    if (S_ISREG(st.st_mode)) {
      if (auto text = util::read_rest(fd)) out.entry = parse_entry(*text);
    }
  }
  ::close(fd);
  return out;
}

namespace {

using util::fnv1a;
using util::put_raw;
using util::put_text;

// A folder this large keeps its index; a listing that had to read this many files writes it.
constexpr std::size_t kKeepFrom = 2'000;
constexpr std::size_t kKeepAfterReads = 1'000;
constexpr std::string_view kKeptMagic = "velk-activity-index-1\n";

fs::path kept_path(const fs::path& folder) {
  fs::path f = folder;
  if (!f.has_filename()) f = f.parent_path();
  return f.parent_path() / (f.filename().string() + ".index");
}

std::string_view stem_of(std::string_view name) { return name.substr(0, name.size() - 5); }  // without ".json"

}  // namespace

// The kept index as read: the records in the order of the listing that wrote it.
struct EntryIndex::Kept {
  struct Record {
    std::string_view name;
    std::uint64_t ino = 0;
    bool holds = false;
    std::int64_t ts = 0;
    std::string_view id;
  };
  std::string bytes;  // the records' texts point into it
  std::vector<Record> records;
  std::unordered_map<std::string_view, std::size_t> by_name;  // made when the order did not do
  std::size_t next = 0;

  // Read when it is this folder's (the same folder, whole, unaltered); else empty.
  static Kept read(const fs::path& folder, std::uint64_t dev, std::uint64_t ino) {
    Kept kept;
    std::ifstream in(kept_path(folder), std::ios::binary);
    if (!in) return kept;
    std::stringstream buffer;
    buffer << in.rdbuf();
    kept.bytes = buffer.str();
    std::string_view all = kept.bytes;
    if (all.size() < kKeptMagic.size() + 8 || !all.starts_with(kKeptMagic)) return Kept{};
    std::string_view body = all.substr(kKeptMagic.size(), all.size() - kKeptMagic.size() - 8);
    std::uint64_t sum = 0;
    std::memcpy(&sum, all.data() + all.size() - 8, 8);
    if (fnv1a(body) != sum) return Kept{};
    util::PackedReader r{body};
    if (r.raw<std::uint64_t>() != dev || r.raw<std::uint64_t>() != ino) return Kept{};
    const auto count = r.raw<std::uint64_t>();
    if (!r.ok || count > body.size()) return Kept{};
    kept.records.reserve(count);
    for (std::uint64_t i = 0; i < count && r.ok; ++i) {
      Record rec;
      rec.name = r.text();
      rec.ino = r.raw<std::uint64_t>();
      const auto flags = r.raw<std::uint8_t>();
      rec.holds = (flags & 1) != 0;
      if (rec.holds) {
        rec.ts = r.raw<std::int64_t>();
        rec.id = (flags & 2) != 0 ? stem_of(rec.name) : r.text();
      }
      if (!is_entry_name(rec.name)) r.ok = false;
      kept.records.push_back(rec);
    }
    if (!r.ok || !r.rest.empty()) return Kept{};
    return kept;
  }

  // The record of the file `name` with inode `ino`, if kept. The listing gives unchanged files in
  // the same order as before: most are found at the next place.
  const Record* find(std::string_view name, std::uint64_t file_ino) {
    const Record* found = nullptr;
    for (std::size_t ahead = 0; ahead < 2 && next + ahead < records.size(); ++ahead) {
      if (records[next + ahead].name == name) {
        found = &records[next + ahead];
        next += ahead + 1;
        break;
      }
    }
    if (found == nullptr && !records.empty()) {
      if (by_name.empty()) {
        by_name.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) by_name.emplace(records[i].name, i);
      }
      if (auto it = by_name.find(name); it != by_name.end()) found = &records[it->second];
    }
    return found != nullptr && found->ino == file_ino ? found : nullptr;
  }
};

void EntryIndex::keep_later(const fs::path& folder) {
  // Written behind the answer: the look that read the folder need not wait for it.
  util::spawn_task("activity index", [weak = weak_from_this(), folder](std::stop_token) {
    if (auto self = weak.lock()) self->keep(folder);
  });
}

void EntryIndex::keep(const fs::path& folder) {
  std::string body;
  std::unique_lock lock(mutex_);
  if (folder != folder_) return;
  put_raw<std::uint64_t>(body, dev_);
  put_raw<std::uint64_t>(body, ino_);
  put_raw<std::uint64_t>(body, slots_.size());
  std::vector<std::pair<const std::string*, const Slot*>> ranked;
  ranked.reserve(slots_.size());
  for (const auto& [name, slot] : slots_) ranked.emplace_back(&name, &slot);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second->rank < b.second->rank; });
  for (const auto& [name, slot] : ranked) {
    put_text(body, *name);
    put_raw<std::uint64_t>(body, slot->ino);
    const bool stem = slot->holds && slot->id == stem_of(*name);
    put_raw<std::uint8_t>(body, static_cast<std::uint8_t>((slot->holds ? 1 : 0) | (stem ? 2 : 0)));
    if (!slot->holds) continue;
    put_raw<std::int64_t>(body, slot->ts);
    if (!stem) put_text(body, slot->id);
  }
  lock.unlock();
  std::string file(kKeptMagic);
  file += body;
  put_raw<std::uint64_t>(file, fnv1a(body));
  // A cache: a write the disk never got costs the next start a longer look, nothing more.
  (void)util::write_atomic_cached(kept_path(folder), file);
}

bool EntryIndex::Newer::operator()(const Key& a, const Key& b) const {
  if (a.ts != b.ts) return a.ts > b.ts;
  if (a.rank != b.rank) return a.rank < b.rank;
  return *a.name < *b.name;
}

EntryIndex::EntryIndex(WatchMaker make_watch) : make_watch_(std::move(make_watch)) {
  if (!make_watch_) make_watch_ = [](const fs::path& folder) { return std::make_unique<util::FolderWatch>(folder); };
}

EntryIndex::~EntryIndex() = default;

void EntryIndex::forget_all() {
  order_.clear();
  slots_.clear();
  watch_.reset();
}

void EntryIndex::put(Slots::iterator it, Slot slot) {
  if (it->second.holds) order_.erase(Key{it->second.ts, it->second.rank, &it->first});
  it->second = std::move(slot);
  if (it->second.holds) order_.insert(Key{it->second.ts, it->second.rank, &it->first});
}

void EntryIndex::drop(Slots::iterator it) {
  if (it->second.holds) order_.erase(Key{it->second.ts, it->second.rank, &it->first});
  slots_.erase(it);
}

EntryIndex::Slot EntryIndex::slot_of(const EntryFile& read) {
  Slot slot;
  slot.ino = read.ino;
  if (read.entry) {
    slot.holds = true;
    slot.ts = read.entry->ts;
    slot.id = read.entry->id;
    slot.entry = std::make_shared<const Entry>(*read.entry);
  }
  return slot;
}

bool EntryIndex::read_slot(const fs::path& folder, Slots::iterator it) {
  if (it->second.entry || !it->second.holds) return true;
  EntryFile read = read_entry_file(folder / it->first);
  if (!read.found) {
    drop(it);
    return false;
  }
  Slot now = slot_of(read);
  now.rank = it->second.rank;
  const bool same = now.ino == it->second.ino && now.holds && now.ts == it->second.ts && now.id == it->second.id;
  if (same) {
    it->second.entry = std::move(now.entry);
    return true;
  }
  put(it, std::move(now));
  return false;
}

bool EntryIndex::read_all(const fs::path& folder, const std::stop_token& stop) {
  std::vector<std::string> unread;
  for (const auto& [name, slot] : slots_)
    if (slot.holds && !slot.entry) unread.push_back(name);
  for (const std::string& name : unread) {
    if (stop.stop_requested()) return false;
    if (auto it = slots_.find(name); it != slots_.end()) read_slot(folder, it);
  }
  return !stop.stop_requested();
}

namespace {

// The files `which` of `files`, read into `out` (in the same order); a few threads at once for a
// folder of many unread files (a large folder's first look), whose time is the system's per file.
void read_files(const fs::path& folder, const std::vector<util::FolderFile>& files, const std::vector<std::size_t>& which,
                std::vector<EntryFile>& out, const std::stop_token& stop) {
  constexpr std::size_t kBatch = 256;
  const std::size_t n = which.size();
  out.resize(n);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t from; !stop.stop_requested() && (from = next.fetch_add(kBatch)) < n;)
      for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) out[i] = read_entry_file(folder / files[which[i]].name);
  };
  const unsigned threads = n >= kKeepFrom ? std::clamp(std::thread::hardware_concurrency(), 1u, 8u) : 1u;
  std::vector<std::jthread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.push_back(util::start_thread("activity read", work));
  work();
}

}  // namespace

void EntryIndex::relist(const fs::path& folder, const std::stop_token& stop) {
  auto files = util::list_folder(folder, false, is_entry_name);
  if (!files) {
    forget_all();
    return;
  }
  Kept kept;
  if (!looked_) {
    looked_ = true;
    kept = Kept::read(folder, dev_, ino_);
  }
  // Where each file's slot comes from: this program's own look, the kept index, or a read now.
  std::vector<Slots::iterator> known(files->size(), slots_.end());
  std::vector<const Kept::Record*> records(files->size(), nullptr);
  std::vector<std::size_t> unread;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const util::FolderFile& file = (*files)[i];
    // Entries are written by rename: the same inode under the same name is the same entry.
    if (auto it = slots_.find(file.name); it != slots_.end() && it->second.ino == file.ino) {
      known[i] = it;
    } else if (const Kept::Record* record = kept.find(file.name, file.ino)) {
      records[i] = record;
    } else {
      unread.push_back(i);
    }
  }
  std::vector<EntryFile> read;
  read_files(folder, *files, unread, read, stop);
  if (stop.stop_requested()) {
    // Cut short, the listing is not the folder: nothing of it stays, and the kept index is taken
    // up again by the next listing.
    forget_all();
    looked_ = false;
    return;
  }
  order_.clear();
  Slots fresh;
  fresh.reserve(files->size());
  std::vector<Key> keys;
  keys.reserve(files->size());
  std::uint64_t rank = 0;
  for (std::size_t i = 0, r = 0; i < files->size(); ++i) {
    Slot slot;
    if (known[i] != slots_.end()) {
      slot = std::move(known[i]->second);
    } else if (const Kept::Record* record = records[i]) {
      slot.ino = record->ino;
      slot.holds = record->holds;
      slot.ts = record->ts;
      slot.id = std::string(record->id);
    } else {
      const EntryFile& file = read[r++];
      if (!file.found) continue;  // gone since the listing
      slot = slot_of(file);
    }
    slot.rank = rank++;
    auto [it, added] = fresh.try_emplace(std::move((*files)[i].name), std::move(slot));
    if (added && it->second.holds) keys.push_back(Key{it->second.ts, it->second.rank, &it->first});
  }
  slots_ = std::move(fresh);
  // Sorted first, the keys go in at the end each: no search per key.
  std::sort(keys.begin(), keys.end(), Newer{});
  for (const Key& key : keys) order_.insert(order_.end(), key);
  if (slots_.size() >= kKeepFrom && unread.size() >= kKeepAfterReads) {
    keep_later(folder);
  } else if (slots_.size() < kKeepFrom && (!kept.records.empty() || !unread.empty())) {
    std::error_code ec;
    fs::remove(kept_path(folder), ec);  // small again: a listing reads it soon enough
  }
}

void EntryIndex::look_again(const fs::path& folder, const std::string& name, bool written) {
  if (!is_entry_name(name)) return;
  auto it = slots_.find(name);
  EntryFile read = read_entry_file(folder / name);
  if (!read.found) {
    if (it != slots_.end()) drop(it);
    return;
  }
  // The log's own write was put in already: the same file, unless someone wrote into it since.
  if (it != slots_.end() && it->second.ino == read.ino && !written) return;
  Slot slot = slot_of(read);
  if (it == slots_.end()) it = slots_.try_emplace(name).first;
  put(it, std::move(slot));
}

bool EntryIndex::sync(const fs::path& folder, const std::stop_token& stop) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    forget_all();
    return true;
  }
  const auto dev = static_cast<std::uint64_t>(st.st_dev), ino = static_cast<std::uint64_t>(st.st_ino);
  if (folder != folder_ || dev != dev_ || ino != ino_) {
    forget_all();
    folder_ = folder;
    dev_ = dev;
    ino_ = ino;
  }
  if (watch_ && watch_->watching()) {
    util::FolderChanges changes = watch_->take();
    // Many files at once (a synchronisation placed a log) are read by a listing, several at a
    // time, and kept beside the folder; a few are looked at one by one.
    if (!changes.lost && changes.names.size() < kKeepAfterReads) {
      for (const auto& changed : changes.names) look_again(folder, changed.name, changed.written);
      return false;
    }
  }
  // Watched before listing, so that what changes during the listing is reported too.
  watch_ = make_watch_(folder);
  relist(folder, stop);
  return true;
}

bool EntryIndex::unranked_tie(std::size_t from, std::size_t to, std::int64_t above) const {
  if (from >= order_.size()) return false;
  auto it = std::next(order_.begin(), static_cast<std::ptrdiff_t>(from));
  for (std::size_t i = from; i < to; ++i) {
    auto next = std::next(it);
    if (next == order_.end() || next->ts <= above) return false;
    if (next->ts == it->ts && (it->rank == kUnranked || next->rank == kUnranked)) return true;
    it = next;
  }
  return false;
}

std::vector<Entry> EntryIndex::newest(const fs::path& folder, std::int64_t t, std::size_t limit) {
  std::lock_guard lock(mutex_);
  sync(folder);
  if (unranked_tie(0, limit, t)) relist(folder);
  // The entries of the answer are read where this program has not read them yet; one that is no
  // longer what was kept takes its new place, and the answer is looked for again.
  for (bool again = true; again;) {
    again = false;
    std::size_t n = 0;
    for (auto key = order_.begin(); key != order_.end() && key->ts > t && n < limit; ++key, ++n) {
      if (!read_slot(folder, slots_.find(*key->name))) {
        again = true;
        break;
      }
    }
  }
  std::vector<Entry> out;
  for (const Key& key : order_) {
    if (key.ts <= t || out.size() == limit) break;
    out.push_back(*slots_.find(*key.name)->second.entry);
  }
  return out;
}

void EntryIndex::prepare(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  const bool listed = sync(folder);
  // A listing keeps what it had to read itself; entries the watch brought in are kept here.
  if (!listed && slots_.size() >= kKeepFrom) keep_later(folder);
}

std::vector<Entry> EntryIndex::listing(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  if (!sync(folder)) relist(folder);
  read_all(folder);
  std::vector<const Slot*> ranked;
  for (const auto& [name, slot] : slots_)
    if (slot.entry) ranked.push_back(&slot);
  std::sort(ranked.begin(), ranked.end(), [](const Slot* a, const Slot* b) { return a->rank < b->rank; });
  std::vector<Entry> out;
  out.reserve(ranked.size());
  for (const Slot* slot : ranked) out.push_back(*slot->entry);
  return out;
}

std::vector<Entry> EntryIndex::beyond(const fs::path& folder, std::size_t keep, std::int64_t cutoff,
                                      const std::stop_token& stop) {
  std::lock_guard lock(mutex_);
  sync(folder, stop);
  // What is removed is decided on the files as they read now, never on what was kept.
  if (!read_all(folder, stop)) return {};
  // Which of two entries with equal times stays is the listing's order.
  if (keep > 0 && unranked_tie(keep - 1, keep, cutoff == INT64_MIN ? cutoff : cutoff - 1)) {
    relist(folder, stop);
    if (!read_all(folder, stop)) return {};
  }
  std::vector<Entry> out;
  std::size_t position = 0;
  for (const Key& key : order_) {
    if (position++ < keep && key.ts >= cutoff) continue;
    out.push_back(*slots_.find(*key.name)->second.entry);
  }
  return out;
}

void EntryIndex::wrote(const fs::path& folder, const std::string& name, const Entry& entry) {
  std::lock_guard lock(mutex_);
  if (folder != folder_ || !is_entry_name(name)) return;
  struct stat st {};
  if (::stat((folder / name).c_str(), &st) != 0) return;
  Slot slot;
  slot.ino = static_cast<std::uint64_t>(st.st_ino);
  slot.holds = true;
  slot.ts = entry.ts;
  slot.id = entry.id;
  slot.entry = std::make_shared<const Entry>(entry);
  put(slots_.try_emplace(name).first, std::move(slot));
}

void EntryIndex::removed(const fs::path& folder, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (folder != folder_) return;
  if (auto it = slots_.find(name); it != slots_.end()) drop(it);
}

}  // namespace velk::activity
