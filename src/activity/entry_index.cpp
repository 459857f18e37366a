#include "activity/entry_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "util/folder_cache.hpp"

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
      std::string text;
      char buffer[4096];
      bool ok = true;
      for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
      }
      if (ok) out.entry = parse_entry(text);
    }
  }
  ::close(fd);
  return out;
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
  if (it->second.entry) order_.erase(Key{it->second.entry->ts, it->second.rank, &it->first});
  it->second = std::move(slot);
  if (it->second.entry) order_.insert(Key{it->second.entry->ts, it->second.rank, &it->first});
}

void EntryIndex::drop(Slots::iterator it) {
  if (it->second.entry) order_.erase(Key{it->second.entry->ts, it->second.rank, &it->first});
  slots_.erase(it);
}

void EntryIndex::relist(const fs::path& folder) {
  auto files = util::list_folder(folder, false, is_entry_name);
  if (!files) {
    forget_all();
    return;
  }
  order_.clear();
  Slots fresh;
  fresh.reserve(files->size());
  std::uint64_t rank = 0;
  for (util::FolderFile& file : *files) {
    Slot slot;
    // Entries are written by rename: the same inode under the same name is the same entry.
    if (auto it = slots_.find(file.name); it != slots_.end() && it->second.ino == file.ino) {
      slot.ino = file.ino;
      slot.entry = std::move(it->second.entry);
    } else {
      EntryFile read = read_entry_file(folder / file.name);
      if (!read.found) continue;  // gone since the listing
      slot.ino = read.ino;
      if (read.entry) slot.entry = std::make_shared<const Entry>(std::move(*read.entry));
    }
    slot.rank = rank++;
    auto [it, added] = fresh.try_emplace(std::move(file.name), std::move(slot));
    if (added && it->second.entry) order_.insert(Key{it->second.entry->ts, it->second.rank, &it->first});
  }
  slots_ = std::move(fresh);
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
  Slot slot;
  slot.ino = read.ino;
  if (read.entry) slot.entry = std::make_shared<const Entry>(std::move(*read.entry));
  if (it == slots_.end()) it = slots_.try_emplace(name).first;
  put(it, std::move(slot));
}

bool EntryIndex::sync(const fs::path& folder) {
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
    if (!changes.lost) {
      for (const auto& changed : changes.names) look_again(folder, changed.name, changed.written);
      return false;
    }
  }
  // Watched before listing, so that what changes during the listing is reported too.
  watch_ = make_watch_(folder);
  relist(folder);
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
  std::vector<Entry> out;
  for (const Key& key : order_) {
    if (key.ts <= t || out.size() == limit) break;
    out.push_back(*slots_.find(*key.name)->second.entry);
  }
  return out;
}

std::vector<Entry> EntryIndex::listing(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  if (!sync(folder)) relist(folder);
  std::vector<const Slot*> ranked;
  for (const auto& [name, slot] : slots_)
    if (slot.entry) ranked.push_back(&slot);
  std::sort(ranked.begin(), ranked.end(), [](const Slot* a, const Slot* b) { return a->rank < b->rank; });
  std::vector<Entry> out;
  out.reserve(ranked.size());
  for (const Slot* slot : ranked) out.push_back(*slot->entry);
  return out;
}

std::vector<Entry> EntryIndex::beyond(const fs::path& folder, std::size_t keep, std::int64_t cutoff) {
  std::lock_guard lock(mutex_);
  sync(folder);
  // Which of two entries with equal times stays is the listing's order.
  if (keep > 0 && unranked_tie(keep - 1, keep, cutoff == INT64_MIN ? cutoff : cutoff - 1)) relist(folder);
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
  slot.entry = std::make_shared<const Entry>(entry);
  put(slots_.try_emplace(name).first, std::move(slot));
}

void EntryIndex::removed(const fs::path& folder, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (folder != folder_) return;
  if (auto it = slots_.find(name); it != slots_.end()) drop(it);
}

}  // namespace velk::activity
