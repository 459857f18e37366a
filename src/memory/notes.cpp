#include "memory/notes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "helpers/unicode.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "memory/vault.hpp"
#include "util/fd.hpp"
#include "util/folder_cache.hpp"
#include "util/time_text.hpp"
#include "helpers/words.hpp"

namespace velk::memory {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKinds[] = {"kern", "handgriff", "lektion", "aufgabe", "notiz"};

// Remember calls read, change and write notes; one at a time keeps two extensions of one note
// (or two new notes of one title) from losing each other's text.
std::mutex& remember_mutex() {
  static std::mutex m;
  return m;
}

std::string file_time_text(std::int64_t mtime_ns) {
  return util::utc_rfc3339(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(mtime_ns))));
}

// How the system saw a note file when it was read: another size, inode or time means another text.
struct FileStamp {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The text of the file `name` in the folder `dir` and how it was when read (from the open file,
// before its bytes).
std::optional<std::pair<std::string, FileStamp>> read_stamped(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::pair<std::string, FileStamp>> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto text = util::read_rest(fd)) out.emplace(std::move(*text), stamp_of(st));
  }
  ::close(fd);
  return out;
}

std::optional<MemoryNote> note_of(std::string_view name, std::string_view text, std::int64_t mtime_ns,
                                  std::string_view section, std::string_view kind) {
  if (!valid_utf8(text)) return std::nullopt;
  FrontMatter fm = parse_front_matter(text);
  auto field = [&](const char* key) -> const std::string* {
    auto it = fm.fields.find(key);
    return it == fm.fields.end() ? nullptr : &it->second;
  };
  MemoryNote n;
  n.id = std::string(section) + "/" + std::string(name);
  std::string stem(name.substr(0, name.size() - 3));
  n.title = note_title(fm.body, valid_utf8(stem) ? stem : "Notiz");
  n.kind = field("type") ? *field("type") : std::string(kind);
  n.status = field("status") ? *field("status") : std::string();
  if (auto* a = field("aktualisiert")) {
    n.updated = *a;
  } else if (auto* e = field("erstellt")) {
    n.updated = *e;
  } else {
    n.updated = file_time_text(mtime_ns);
  }
  if (auto* t = field("tags")) n.tags = parse_tags(*t);
  n.web = field("herkunft") && *field("herkunft") == "web";
  n.is_private = marked_private(fm);
  n.body = std::move(fm.body);
  return n;
}

// Whether the folder lies on a file system whose changes the system reports whatever process
// makes them (a local disk, memory): only there a watch can stand in for looking at every file.
bool reports_every_change(const fs::path& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x9123683E:  // btrfs
    case 0x58465342:  // xfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
      return true;
    default:
      return false;
  }
}

// The notes as read before, by vault and file. The index is loaded at every task's start; a vault
// of thousands of task notes so costs what changed since the last load, not a read of each file.
// Where the system reports a folder's changes (a watch on a local file system), only the files it
// names are looked at again, and an unchanged vault gives the index made last time. Elsewhere, or
// when the watch lost track, every file's stat data is compared (size, inode, times) and a file is
// read again when they moved; a file changed shortly before it was read (note_timing) is read again
// at the next load too, as a change in the same tick of the file system's clock leaves its times
// (note_reading).
class NoteCache {
 public:
  std::shared_ptr<const NoteIndex> index(const fs::path& vault, bool hide_private);

 private:
  using Note = std::shared_ptr<const MemoryNote>;
  struct File {
    std::string name;
    FileStamp stamp;
    Note note;          // null: the file is no note
    bool kept = false;  // still long enough before it was read to be taken as read at a sweep
  };
  struct Section {
    std::unique_ptr<util::FolderWatch> watch;  // only on a file system that reports every change
    std::vector<File> files;                   // in the folder's listing order
    std::vector<Note> gone, came;              // what the last look that followed the watch changed
  };
  enum class Outcome { same, followed, listed };
  struct Vault {
    std::mutex mutex;
    std::array<Section, kSections.size()> sections;
    // The last index made and its notes in order with their sections, [hides private notes].
    std::shared_ptr<const NoteIndex> made[2];
    std::vector<std::pair<Note, std::size_t>> order[2];
  };
  // Brings the section up to the folder: nothing changed, the notes the watch named changed (and
  // nothing else, `gone` and `came` say how), or the folder was listed and something differs.
  static Outcome update(Section& section, const fs::path& folder, std::string_view name, std::string_view kind);
  // The named files followed in place: whether a note differs, and whether the section must be
  // listed still (for the order of notes of equal times, or a folder that did not open).
  struct Followed {
    bool changed = false;
    bool must_list = false;
  };
  static Followed follow(Section& section, const fs::path& folder, const std::set<std::string, std::less<>>& named,
                         std::string_view name, std::string_view kind);
  // Lists the folder; with `named`, the files not named are taken as they were.
  static bool list(Section& section, const fs::path& folder, const std::optional<std::set<std::string, std::less<>>>& named,
                   std::string_view name, std::string_view kind);

  // The vaults looked at last, the latest first: a few, for each holds a watch per section folder
  // (the system lets a user have only so many).
  static constexpr std::size_t kVaults = 4;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<Vault>>> vaults_;
};

NoteCache::Outcome NoteCache::update(Section& section, const fs::path& folder, std::string_view section_name,
                                     std::string_view kind) {
  section.gone.clear();
  section.came.clear();
  const auto listed = [](bool changed) { return changed ? Outcome::listed : Outcome::same; };
  // Which files to look at: those the watch named, or all of them.
  std::optional<std::set<std::string, std::less<>>> named;
  if (section.watch && section.watch->watching()) {
    util::FolderChanges changes = section.watch->take();
    if (!changes.lost) {
      if (changes.names.empty()) return Outcome::same;
      named.emplace();
      for (auto& n : changes.names) named->insert(std::move(n.name));
    }
  }
  if (!named) {
    // Watched before listing, so that what changes during the listing is reported too.
    section.watch.reset();
    if (note_reading().watch && reports_every_change(folder)) section.watch = std::make_unique<util::FolderWatch>(folder);
  } else {
    const Followed followed = follow(section, folder, *named, section_name, kind);
    if (!followed.must_list) return followed.changed ? Outcome::followed : Outcome::same;
    // Listed for the order only (what the watch named is read again): a change already followed counts.
    return listed(list(section, folder, named, section_name, kind) || followed.changed);
  }
  return listed(list(section, folder, named, section_name, kind));
}

NoteCache::Followed NoteCache::follow(Section& section, const fs::path& folder,
                                      const std::set<std::string, std::less<>>& named, std::string_view section_name,
                                      std::string_view kind) {
  // The files the watch named, read again where they are; a new one goes last. The listing's
  // order only tells notes of equal times apart: a note whose time another of the section has
  // too makes the section be listed (none when it cannot be opened either).
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Followed{false, true};
  bool changed = false, tie = false;
  for (const std::string& name : named) {
    if (name.size() <= 3 || !name.ends_with(".md")) continue;
    auto it = std::find_if(section.files.begin(), section.files.end(), [&](const File& f) { return f.name == name; });
    struct stat st {};
    std::optional<std::pair<std::string, FileStamp>> read;
    if (::fstatat(dir, name.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode)) read = read_stamped(dir, name.c_str());
    if (!read) {
      if (it != section.files.end()) {
        changed = true;
        if (it->note) section.gone.push_back(it->note);
        section.files.erase(it);
      }
      continue;
    }
    File file;
    file.name = name;
    file.stamp = read->second;
    if (auto note = note_of(name, read->first, file.stamp.mtime_ns, section_name, kind))
      file.note = std::make_shared<const MemoryNote>(std::move(*note));
    if (it == section.files.end()) {
      changed = true;
      if (file.note) section.came.push_back(file.note);
      it = section.files.insert(section.files.end(), std::move(file));
    } else if ((it->note == nullptr) == (file.note == nullptr) && (!file.note || *file.note == *it->note)) {
      it->stamp = file.stamp;  // the same note: the index keeps it as it is
    } else {
      changed = true;
      if (it->note) section.gone.push_back(it->note);
      if (file.note) section.came.push_back(file.note);
      *it = std::move(file);
    }
    if (it->note)
      for (const File& other : section.files)
        tie = tie || (&other != &*it && other.note && other.note->updated == it->note->updated);
  }
  ::close(dir);
  return Followed{changed, tie};
}

bool NoteCache::list(Section& section, const fs::path& folder, const std::optional<std::set<std::string, std::less<>>>& named,
                     std::string_view section_name, std::string_view kind) {
  std::vector<File> before = std::move(section.files);
  section.files.clear();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return !before.empty();
  // An unchanged folder lists its files in the same order as before: most are found at the next
  // place; the others by name, in a map made when first needed.
  std::unordered_map<std::string_view, std::size_t> by_name;
  std::size_t at = 0;
  auto earlier = [&](std::string_view name) -> File* {
    for (std::size_t ahead = 0; ahead < 2 && at + ahead < before.size(); ++ahead) {
      if (before[at + ahead].name == name) {
        at += ahead + 1;
        return &before[at - 1];
      }
    }
    if (by_name.empty())
      for (std::size_t i = 0; i < before.size(); ++i) by_name.emplace(before[i].name, i);
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : &before[it->second];
  };
  const std::int64_t still_since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       (std::chrono::system_clock::now() - note_reading().quiet).time_since_epoch())
                                       .count();
  bool changed = false;
  std::size_t found = 0;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= 3 || !name.ends_with(".md")) continue;
    File* seen = earlier(name);
    // Not named by the watch: as it was (the watch reports every change of its folder's files).
    if (named && seen != nullptr && !named->contains(name)) {
      ++found;
      section.files.push_back(*seen);  // copied: `before` is still looked up by name
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    File file;
    file.name = std::string(name);
    // A file the watch named is read again whatever its stat data says (a change in the same tick).
    if (seen != nullptr && !named && seen->kept && seen->stamp == stamp_of(st)) {
      file = *seen;
      ++found;
    } else {
      auto read = read_stamped(fd, entry->d_name);
      if (!read) continue;
      file.stamp = read->second;
      if (auto note = note_of(name, read->first, file.stamp.mtime_ns, section_name, kind))
        file.note = std::make_shared<const MemoryNote>(std::move(*note));
      file.kept = file.stamp.mtime_ns < still_since && file.stamp.ctime_ns < still_since;
      if (seen != nullptr) ++found;
      changed = changed || seen == nullptr || (seen->note == nullptr) != (file.note == nullptr) ||
                (file.note && *file.note != *seen->note);
    }
    section.files.push_back(std::move(file));
  }
  ::closedir(dir);
  // A file of before that the listing no longer has is a change too (a removed note), and so is
  // another order of the same notes (notes of equal times follow it).
  if (changed || found != before.size() || section.files.size() != before.size()) return true;
  for (std::size_t i = 0; i < before.size(); ++i)
    if (before[i].note != section.files[i].note) return true;
  return false;
}

std::shared_ptr<const NoteIndex> NoteCache::index(const fs::path& vault_dir, bool hide_private) {
  std::shared_ptr<Vault> vault;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(vaults_.begin(), vaults_.end(), [&](const auto& v) { return v.first == vault_dir.native(); });
    if (it != vaults_.end()) {
      vault = it->second;
      vaults_.erase(it);
    } else {
      vault = std::make_shared<Vault>();
      if (vaults_.size() >= kVaults) vaults_.pop_back();
    }
    vaults_.emplace(vaults_.begin(), vault_dir.native(), vault);
  }
  std::lock_guard lock(vault->mutex);
  bool listed = false, followed = false;
  for (std::size_t s = 0; s < kSections.size(); ++s) {
    const Outcome outcome = update(vault->sections[s], vault_dir / kSections[s], kSections[s], kKinds[s]);
    listed = listed || outcome == Outcome::listed;
    followed = followed || outcome == Outcome::followed;
  }
  // Newest first; equal times by section, then (by the order they are taken in) the listing's.
  const auto before = [](const std::pair<Note, std::size_t>& a, const std::pair<Note, std::size_t>& b) {
    return a.first->updated > b.first->updated || (a.first->updated == b.first->updated && a.second < b.second);
  };
  for (int v = 0; v < 2; ++v) {
    if (listed) {
      vault->made[v] = nullptr;
    } else if (followed && vault->made[v]) {
      // Only what the watch named changed: the notes it replaced leave the order, the new ones
      // take their places (a note whose time another of its section has too made it be listed).
      auto& order = vault->order[v];
      std::unordered_set<const MemoryNote*> gone;
      for (const Section& section : vault->sections)
        for (const Note& n : section.gone) gone.insert(n.get());
      std::erase_if(order, [&](const auto& entry) { return gone.contains(entry.first.get()); });
      for (std::size_t s = 0; s < kSections.size(); ++s)
        for (const Note& n : vault->sections[s].came) {
          if (v == 1 && n->is_private) continue;
          const std::pair<Note, std::size_t> entry{n, s};
          order.insert(std::upper_bound(order.begin(), order.end(), entry, before), entry);
        }
      std::vector<Note> notes;
      notes.reserve(order.size());
      for (const auto& entry : order) notes.push_back(entry.first);
      vault->made[v] = std::make_shared<const NoteIndex>(std::move(notes));
    }
  }
  const int v = hide_private ? 1 : 0;
  if (!vault->made[v]) {
    auto& order = vault->order[v];
    order.clear();
    for (std::size_t s = 0; s < kSections.size(); ++s)
      for (const File& file : vault->sections[s].files)
        // An ordinary task never sees what a private project's task wrote.
        if (file.note && !(hide_private && file.note->is_private)) order.emplace_back(file.note, s);
    std::stable_sort(order.begin(), order.end(), before);
    std::vector<Note> notes;
    notes.reserve(order.size());
    for (const auto& entry : order) notes.push_back(entry.first);
    vault->made[v] = std::make_shared<const NoteIndex>(std::move(notes));
  }
  return vault->made[v];
}

NoteCache& note_cache() {
  static NoteCache cache;
  return cache;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

NoteReading& note_reading() {
  static NoteReading timing;
  return timing;
}

void list_notes(Memory& memory) {
  memory.replace_index(note_cache().index(memory.current_vault_dir(), memory.hides_private()));
}

std::vector<MemoryNote> notes_of_kind(const Memory& memory, std::string_view kind) {
  return memory.with_index([&](const NoteIndex& index) {
    std::vector<MemoryNote> out;
    for (std::size_t at : index.of_kind(kind)) out.push_back(index.at(at));
    return out;
  });
}

std::vector<std::string> recall_kinds() { return {"handgriff", "notiz", "lektion", "aufgabe"}; }

std::vector<MemoryNote> rank_notes(const Memory& memory, std::string_view query,
                                   const std::vector<std::string>& kinds, std::size_t limit) {
  std::set<std::string> want = tokens(query);
  if (want.empty()) return {};
  return memory.with_index([&](const NoteIndex& index) {
    struct Scored {
      const MemoryNote* note;
      float score;
    };
    // The notes of the asked kinds only, in index order.
    std::vector<std::size_t> places;
    for (const auto& kind : kinds) {
      const auto& of = index.of_kind(kind);
      places.insert(places.end(), of.begin(), of.end());
    }
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    std::vector<Scored> kept;
    for (std::size_t at : places) {
      const MemoryNote& n = index.at(at);
      std::set<std::string> have = tokens(n.title + " " + join(n.tags, " ") + " " + n.body);
      std::size_t hits = 0;
      for (const auto& t : want) hits += have.count(t);
      if (hits < 1 || (hits == 1 && want.size() >= 4)) continue;
      float size = have.empty() ? 1.0f : std::sqrt(static_cast<float>(have.size()));
      kept.push_back({&n, static_cast<float>(hits) / size});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    std::vector<MemoryNote> out;
    for (std::size_t i = 0; i < kept.size() && i < limit; ++i) out.push_back(*kept[i].note);
    return out;
  });
}

std::expected<Remembered, std::string> remember_note(Memory& memory, std::string_view input,
                                                     std::chrono::system_clock::time_point now) {
  std::lock_guard guard(remember_mutex());
  fs::path vault = memory.current_vault_dir();
  std::string stamp = util::utc_rfc3339(now);
  std::string web_line = memory.web() ? "herkunft: web\n" : "";
  std::size_t sep = input.find(":::");
  if (sep == std::string_view::npos) {
    std::string_view first = input.substr(0, input.find('\n'));
    std::string title = safe_name(first, 60);
    std::string text(trim(input));
    std::string note = "---\ntype: notiz\n" + web_line + "erstellt: " + quote_value(stamp) +
                       "\ntags: [velk/notiz]\n---\n# " + title + "\n\n" + text + "\n";
    if (memory.private_task()) note = mark_private(note);
    auto id = write_new_note(vault, "30 Notizen", util::local_time_text(now, "%Y-%m-%d %H%M%S") + " " + title, note);
    if (!id) return std::unexpected(id.error());
    return Remembered{*id, false};
  }
  std::string title = safe_name(trim(input.substr(0, sep)), 80);
  std::string text(trim(input.substr(sep + 3)));
  if (text.empty()) return std::unexpected(std::string("empty"));
  list_notes(memory);
  std::string existing = memory.with_notes([&](const std::vector<MemoryNote>& notes) {
    for (const auto& n : notes)
      if (n.kind == "notiz" && helpers::ascii_iequals(n.title, title)) return n.id;
    return std::string();
  });
  if (!existing.empty()) {
    fs::path path = vault / fs::path(existing);
    auto old = read_file(path);
    if (!old) return std::unexpected(old.error());
    std::string updated = std::string(helpers::trim_end(*old)) + "\n\n## " +
                          util::local_time_text(now, "%Y-%m-%d %H:%M") + "\n" + text + "\n";
    updated = set_field(updated, "aktualisiert", stamp);
    if (memory.web()) updated = set_field(updated, "herkunft", "web");
    // The note now holds what a private task added: all of it keeps to the private rule.
    if (memory.private_task()) updated = set_field(updated, kPrivateKey, kPrivateValue);
    if (auto w = write_note(path, updated); !w) return std::unexpected(w.error());
    return Remembered{existing, true};
  }
  std::string note = "---\ntype: notiz\n" + web_line + "erstellt: " + quote_value(stamp) +
                     "\naktualisiert: " + quote_value(stamp) + "\ntags: [velk/notiz, velk/wissen]\n---\n# " + title +
                     "\n\n" + text + "\n";
  if (memory.private_task()) note = mark_private(note);
  auto id = write_new_note(vault, "30 Notizen", title, note);
  if (!id) return std::unexpected(id.error());
  return Remembered{*id, false};
}

std::string remember_answer(const std::expected<Remembered, std::string>& result, bool german) {
  if (!result) return (german ? "Speichern fehlgeschlagen: " : "Saving failed: ") + result.error();
  // The note by its name: its id also holds the vault's section folder, whose German name the
  // answer (a step the window shows) would otherwise carry into every language.
  const std::string name = note_name(result->id);
  if (result->extended) return (german ? "Bestehende Wissensnotiz ergänzt: " : "Extended the existing knowledge note: ") + name;
  return (german ? "Im Gedächtnis gespeichert: " : "Stored in memory: ") + name;
}

std::string note_name(std::string_view id) {
  const auto slash = id.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? id : id.substr(slash + 1);
  if (name.size() > 3 && name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

}  // namespace velk::memory
