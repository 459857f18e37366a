#pragma once
// The memory handle: the current vault folder, its note index and the task's flags, shared by
// every copy of the handle.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velk::memory {

// One note as the index holds it (the window sees all but the body).
struct MemoryNote {
  std::string id;       // "<section folder>/<file name>", relative to the vault
  std::string title;
  std::string kind;     // kern, handgriff, lektion, aufgabe, notiz (or the note's own "type")
  std::string status;
  std::string updated;  // "aktualisiert", else "erstellt", else the file's time (RFC 3339)
  std::vector<std::string> tags;
  std::string body;
  bool web = false;     // "herkunft: web"
  bool is_private = false;  // "privat: ja": written by a task of a private project
  bool operator==(const MemoryNote&) const = default;
};

// The note index as one load made it: the notes newest first and, for each kind, their places in
// that order (a look at one kind never walks the others, the many task notes among them). The
// notes are shared with the load that read them; the list of copies a reader of the whole list
// takes (`notes()`) is made when first asked for.
class NoteIndex {
 public:
  using Note = std::shared_ptr<const MemoryNote>;
  NoteIndex() = default;
  explicit NoteIndex(std::vector<Note> list);
  std::size_t size() const { return entries_.size(); }
  const MemoryNote& at(std::size_t i) const { return *entries_[i]; }
  const std::vector<std::size_t>& of_kind(std::string_view kind) const;
  const std::vector<MemoryNote>& notes() const;

 private:
  std::vector<Note> entries_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> kinds_;
  mutable std::once_flag made_;
  mutable std::vector<MemoryNote> copies_;
};

class Memory {
 public:
  explicit Memory(std::filesystem::path dir);

  // A copy of the current vault folder (taken under the shared lock).
  std::filesystem::path current_vault_dir() const;
  // Only the application state switches the folder (after it initialised the new one).
  void set_vault_dir(std::filesystem::path dir);

  // The note index: a copy of the list, or the list under the shared lock for a reader.
  std::vector<MemoryNote> notes() const;
  template <class F>
  auto with_notes(F&& f) const {
    std::shared_lock lock(cells_->notes_mutex);
    return f(cells_->index->notes());
  }
  template <class F>
  auto with_index(F&& f) const {
    std::shared_lock lock(cells_->notes_mutex);
    return f(static_cast<const NoteIndex&>(*cells_->index));
  }
  // Replaces the whole index (list_notes does this after reading the vault); the index is shared,
  // never copied.
  void replace_index(std::shared_ptr<const NoteIndex> index);

  // Set once the task brought outside web content in; notes written afterwards are marked.
  bool web() const { return cells_->web.load(); }
  void set_web() { cells_->web.store(true); }

  // The task this handle serves. A private project's task marks every note it writes "privat: ja"
  // and sees every note; an ordinary task's index leaves the marked notes out, so they never reach
  // its prompt. A handle of no task (the window's, an upkeep run's) sees every note and marks none.
  void set_task_privacy(bool private_task) { cells_->task.store(private_task ? kPrivateTask : kOrdinaryTask); }
  bool private_task() const { return cells_->task.load() == kPrivateTask; }
  bool hides_private() const { return cells_->task.load() == kOrdinaryTask; }

  // Action classes the user allowed during the task, one bit each.
  std::uint64_t approved() const { return cells_->approved.load(); }
  void approve(std::uint64_t class_bits) { cells_->approved.fetch_or(class_bits); }

 private:
  struct Cells {
    mutable std::shared_mutex dir_mutex;
    std::filesystem::path dir;
    mutable std::shared_mutex notes_mutex;
    std::shared_ptr<const NoteIndex> index = std::make_shared<const NoteIndex>();
    std::atomic<bool> web{false};
    std::atomic<std::uint64_t> approved{0};
    std::atomic<std::uint8_t> task{0};
  };
  static constexpr std::uint8_t kOrdinaryTask = 1, kPrivateTask = 2;
  std::shared_ptr<Cells> cells_;
};

// A new handle on `folder` whose vault is initialised; a failed initialisation is logged
// ("Vault konnte nicht angelegt werden: ...") and the handle returned all the same.
Memory ensure_vault(const std::filesystem::path& folder);

}  // namespace velk::memory
