/*
 * Keeps a handle's state in one Cells object behind a shared_ptr, so a change made through one
 * copy shows in the others. Folder and index have a shared mutex each: readers share it, setters
 * hold it alone.
 */
#include "memory/handle.hpp"

#include <mutex>

#include "memory/vault.hpp"
#include "util/log.hpp"

namespace velk::memory {

Memory::Memory(std::filesystem::path dir) : cells_(std::make_shared<Cells>()) { cells_->dir = std::move(dir); }

std::filesystem::path Memory::current_vault_dir() const {
  std::shared_lock lock(cells_->dir_mutex);
  return cells_->dir;
}

void Memory::set_vault_dir(std::filesystem::path dir) {
  std::unique_lock lock(cells_->dir_mutex);
  cells_->dir = std::move(dir);
}

NoteIndex::NoteIndex(std::vector<Note> list) : entries_(std::move(list)) {
  // Stores positions in ascending order, so each kind keeps the list's order: kinds a, b, a give a
  // {0, 2} and b {1}.
  for (std::size_t i = 0; i < entries_.size(); ++i) kinds_[entries_[i]->kind].push_back(i);
}

const std::vector<std::size_t>& NoteIndex::of_kind(std::string_view kind) const {
  // Static, so the reference returned for an unknown kind stays valid.
  static const std::vector<std::size_t> none;
  auto it = kinds_.find(kind);
  return it == kinds_.end() ? none : it->second;
}

const std::vector<MemoryNote>& NoteIndex::notes() const {
  // Readers under the shared lock may arrive together; call_once lets one build the copies while
  // the others wait.
  std::call_once(made_, [this] {
    copies_.reserve(entries_.size());
    for (const Note& n : entries_) copies_.push_back(*n);
  });
  return copies_;
}

std::vector<MemoryNote> Memory::notes() const {
  std::shared_lock lock(cells_->notes_mutex);
  return cells_->index->notes();
}

void Memory::replace_index(std::shared_ptr<const NoteIndex> index) {
  // Waits for readers inside with_notes and with_index, which hold references into the old index.
  std::unique_lock lock(cells_->notes_mutex);
  cells_->index = std::move(index);
}

Memory ensure_vault(const std::filesystem::path& folder) {
  Memory handle(folder);
  if (auto made = init_vault(folder); !made) util::log("MEMORY", "Vault konnte nicht angelegt werden: " + made.error());
  return handle;
}

}  // namespace velk::memory
