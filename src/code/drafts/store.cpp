/*
 * Keeps the drafts in memory and mirrors each change to one file. The file is read on the first
 * call that needs it, and every public call does its work under the one mutex. A change is built
 * on a copy of the list, written to disk, and moved into memory only if the write succeeded, so a
 * failed write leaves the list in memory as it was. The helpers ending in _locked expect the
 * caller to hold the mutex.
 */
#include "code/drafts/store.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "json/json.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace velk::code::drafts {
namespace fs = std::filesystem;

namespace {

bool same_place(const Draft& d, std::string_view folder, std::string_view path) {
  return d.folder == folder && d.path == path;
}

std::expected<void, std::string> check_name(std::string_view value, std::string_view key) {
  if (value.empty()) return std::unexpected("missing parameter '" + std::string(key) + "'");
  // A NUL byte would end the name early wherever it is used as a C string, so two different names
  // could mean one file.
  if (value.size() > kMaxNameBytes || value.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("bad draft name"));
  return {};
}

std::size_t bytes_of(const std::vector<Draft>& list) {
  std::size_t n = 0;
  // Counts the raw strings; the escapes and keys that JSON adds on disk are not in the sum.
  for (const Draft& d : list) n += d.folder.size() + d.path.size() + d.text.size() + d.base.size();
  return n;
}

// A name beside `file` that no earlier copy holds.
fs::path free_copy_name(const fs::path& file) {
  fs::path copy = file;
  copy += ".damaged";
  std::error_code ec;
  // For "code.json" the names tried are "code.json.damaged", then "code.json.damaged-2",
  // "code.json.damaged-3" and so on.
  for (int i = 2; fs::exists(copy, ec) && i < 1000; ++i) {
    copy = file;
    copy += ".damaged-" + std::to_string(i);
  }
  return copy;
}

}  // namespace

DraftStore::DraftStore(fs::path file) : file_(std::move(file)) {}

void DraftStore::load_locked() {
  if (loaded_) return;
  // Set before the read, so the file is looked at once per store, whatever comes of it; later
  // changes made to it by others go unnoticed.
  loaded_ = true;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;  // none kept yet
  std::ostringstream text;
  text << in.rdbuf();
  auto read = json::read_record<DraftFile>(text.str());
  if (read) {
    drafts_ = std::move(read->drafts);
    // What a hand or an older program left twice counts once: the later entry is the newer edit.
    std::vector<Draft> unique;
    // Walking backwards meets the newest entry of a place first. Entries A1, B, A2 give A2, B
    // here, with A1 skipped, and the reversal below restores file order: B, A2.
    for (auto it = drafts_.rbegin(); it != drafts_.rend(); ++it) {
      if (std::none_of(unique.begin(), unique.end(), [&](const Draft& d) { return same_place(d, it->folder, it->path); }))
        unique.push_back(std::move(*it));
    }
    drafts_.assign(std::make_move_iterator(unique.rbegin()), std::make_move_iterator(unique.rend()));
    return;
  }
  // The user's text may still be in there: the bytes are kept, a later save starts afresh.
  const fs::path copy = free_copy_name(file_);
  std::error_code ec;
  fs::rename(file_, copy, ec);
  util::logf("DRAFTS", "{} nicht lesbar ({}); {}", file_.string(), read.error(),
             ec ? "keine Kopie möglich: " + ec.message() : "aufbewahrt als " + copy.filename().string());
}

// Takes the list to write as an argument instead of reading drafts_, which lets callers commit
// only after success.
std::expected<void, std::string> DraftStore::save_locked(const std::vector<Draft>& next) {
  std::error_code ec;
  // The folder's mode is replaced on each save, which affects whatever else lies in it.
  const fs::path folder = file_.parent_path();
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("create " + folder.string() + ": " + ec.message());
  // Only the user reads the folder and the file: they hold the text of the user's files.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  // An empty list is stored as no file at all. Removing a file that does not exist is no error.
  if (next.empty()) {
    fs::remove(file_, ec);
    if (ec) return std::unexpected("remove " + file_.string() + ": " + ec.message());
    return {};
  }
  DraftFile record;
  record.drafts = next;
  if (auto written = util::write_atomic(file_, json::write_record(record)); !written) return written;
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return {};
}

std::vector<Draft> DraftStore::list() {
  std::lock_guard lock(mutex_);
  load_locked();
  std::vector<Draft> out = drafts_;
  std::sort(out.begin(), out.end(),
            [](const Draft& a, const Draft& b) { return std::tie(a.folder, a.path) < std::tie(b.folder, b.path); });
  return out;
}

std::vector<Draft> DraftStore::unsaved() {
  // Locking is left to list(): the mutex is not recursive, so taking it here as well would
  // deadlock.
  std::vector<Draft> out = list();
  std::erase_if(out, [](const Draft& d) { return !is_unsaved(d); });
  return out;
}

std::expected<void, std::string> DraftStore::put(Draft draft) {
  if (auto ok = check_name(draft.folder, "folder"); !ok) return ok;
  if (auto ok = check_name(draft.path, "path"); !ok) return ok;
  if (draft.text.size() > kMaxDraftBytes || draft.base.size() > kMaxDraftBytes)
    return std::unexpected(std::string("draft_too_large"));
  std::lock_guard lock(mutex_);
  load_locked();
  std::vector<Draft> next = drafts_;
  std::erase_if(next, [&](const Draft& d) { return same_place(d, draft.folder, draft.path); });
  next.push_back(std::move(draft));
  // Checked after the older version is taken out, so replacing a draft counts only its new size.
  // Eight drafts with 4 MiB of text and 4 MiB of base each reach 64 MiB before their names are
  // added, so the eighth is refused.
  if (bytes_of(next) > kMaxStoreBytes) return std::unexpected(std::string("draft_too_large"));
  if (auto saved = save_locked(next); !saved) return saved;
  drafts_ = std::move(next);
  return {};
}

std::expected<void, std::string> DraftStore::drop(std::string_view folder, std::string_view path) {
  if (auto ok = check_name(folder, "folder"); !ok) return ok;
  if (auto ok = check_name(path, "path"); !ok) return ok;
  std::lock_guard lock(mutex_);
  load_locked();
  std::vector<Draft> next = drafts_;
  // With nothing erased the call ends before any write.
  if (std::erase_if(next, [&](const Draft& d) { return same_place(d, folder, path); }) == 0) return {};
  if (auto saved = save_locked(next); !saved) return saved;
  drafts_ = std::move(next);
  return {};
}

fs::path drafts_folder() { return util::data_dir() / "drafts"; }

DraftStore& default_store() {
  // Built on the first call and shared from then on; a second store over the same file would have
  // its own list and mutex and would not see this one's changes.
  static DraftStore store(drafts_folder() / "code.json");
  return store;
}

}  // namespace velk::code::drafts
