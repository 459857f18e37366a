/*
 * Moves old task notes into the archive folder, copies a backup tree back over the vault and
 * appends entries to the report note. archive_tasks relies on backup.cpp to save a note before it
 * renames it, and restore_backup walks that same folder layout in the other direction. Both report
 * entries pass through append_to_report, which reads the whole note and writes it again with the
 * new text at the end. No state is kept between calls; everything lives in the vault's files.
 */
#include "maintenance/archive.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "maintenance/texts.hpp"
#include "memory/files.hpp"
#include "util/time_text.hpp"

namespace velk::maintenance {
namespace fs = std::filesystem;

namespace {

// Fills the summary or model place in the report when that field is empty.
constexpr std::string_view kDash = "\xE2\x80\x93";

// Moves without replacing: EEXIST when the target is taken.
int move_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel tests for the target and renames in one step, so a file that appears in between
  // cannot be overwritten. A separate exists() check would leave that gap.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

void append_to_report(const fs::path& vault, const std::string& entry) {
  fs::path path = vault / fs::path(std::string(kReportNote));
  std::string text;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as an existing note and
  // does not lead to a fresh heading.
  if (fs::exists(fs::symlink_status(path, ec))) {
    auto old = memory::read_file(path);
    if (!old || !memory::valid_utf8(*old)) return;
    text = std::move(*old);
  } else {
    text = "# Gedächtnispflege\n";
  }
  (void)memory::write_note(path, text + entry);
}

}  // namespace

std::expected<std::uint32_t, std::string> archive_tasks(const fs::path& vault, const std::vector<memory::MemoryNote>& notes,
                                                        const UpkeepBackup& backup, std::vector<std::string>& created) {
  std::vector<const memory::MemoryNote*> tasks;
  // The pointers refer into `notes`, which must stay unchanged while the loop below runs.
  for (const auto& n : notes)
    if (n.kind == "aufgabe") tasks.push_back(&n);
  // Returning here, before the folder is made, keeps a vault with few tasks free of an empty
  // archive folder.
  if (tasks.size() <= kKeptTaskNotes) return 0u;
  fs::path archive = vault / "20 Aufgaben" / "Archiv";
  std::error_code ec;
  fs::create_directories(archive, ec);
  if (ec) return std::unexpected(memory::os_error_text(ec));
  std::uint32_t moved = 0;
  // Nothing is sorted here: the caller must pass the notes newest first. With 62 tasks the indexes
  // 60 and 61 are moved, which are the two oldest.
  for (std::size_t i = kKeptTaskNotes; i < tasks.size(); ++i) {
    const std::string& id = tasks[i]->id;
    // "20 Aufgaben/t000.md" gives "t000.md"; an id without a slash is used whole.
    std::string name = id.substr(id.rfind('/') == std::string::npos ? 0 : id.rfind('/') + 1);
    // The copy has to come before the rename, since afterwards the id no longer leads to the file.
    // A failed copy ends the work, while notes moved earlier stay listed in `created`.
    if (auto b = backup_file(backup, id); !b) return std::unexpected(b.error());
    std::string stem = name.ends_with(".md") ? name.substr(0, name.size() - 3) : name;
    for (unsigned n = 1;; ++n) {
      // The first try keeps the name; after that "t000.md" becomes "t000 2.md", then "t000 3.md",
      // until a name is free.
      std::string target = n == 1 ? name : stem + " " + std::to_string(n) + ".md";
      int err = move_no_replace(vault / fs::path(id), archive / target);
      if (err == EEXIST) continue;
      if (err == 0) {
        // Only a rename that succeeded is listed and counted, under the name it finally got.
        created.push_back("20 Aufgaben/Archiv/" + target);
        ++moved;
      }
      break;
    }
  }
  return moved;
}

std::expected<void, std::string> restore_backup(const fs::path& root, const fs::path& folder, const fs::path& vault) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A backup folder that cannot be opened, for example because the run copied nothing, counts as
  // nothing to restore.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      // `root` stays the same through the recursion, so paths below keep their full vault-relative
      // form. The first error ends the whole walk; files already copied stay restored.
      if (auto r = restore_backup(root, it->path(), vault); !r) return r;
      continue;
    }
    fs::path relative = it->path().lexically_relative(root);
    if (relative.empty() || relative.begin()->string() == "..") continue;
    fs::path target = vault / relative;
    // The note's folder may have been removed since the backup, and copy_file does not create
    // parents.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(memory::os_error_text(ec));
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(upkeep_text("upkeep_restore_failed", {memory::os_error_text(ec)}));
  }
  return {};
}

void write_report(const fs::path& vault, const UpkeepReport& r) {
  auto n = [](std::uint32_t v) { return std::to_string(v); };
  // The leading newline leaves an empty line between this heading and the text before it, which
  // ends in a newline itself.
  std::string entry = "\n## " + util::local_time_text(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M") + "\n" +
                      (r.summary.empty() ? std::string(kDash) : r.summary) + "\n\n- Lektionen: " + n(r.merged) +
                      " zusammengeführt, " + n(r.improved) + " verbessert, " + n(r.removed) +
                      " entfernt\n- Notizen: " + n(r.notes_merged) + " zusammengeführt, " + n(r.notes_condensed) +
                      " verdichtet, " + n(r.notes_removed) + " entfernt\n- Neue Handgriffe: " + n(r.recipes) +
                      "\n- Archivierte Aufgaben: " + n(r.archived_tasks) + "\n- Modell: " +
                      (r.model.empty() ? std::string(kDash) : r.model) + "\n- Sicherung: `" + r.backup + "`\n";
  append_to_report(vault, entry);
}

// The heading carries the time of the undo, while `finished` names the undone run and is inserted
// unchanged.
void write_undo_entry(const fs::path& vault, const UpkeepReport& r) {
  append_to_report(vault, "\n## " + util::local_time_text(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M") +
                              "\nPflege vom " + r.finished + " rückgängig gemacht (Sicherung `" + r.backup +
                              "` zurückgespielt).\n");
}

}  // namespace velk::maintenance
