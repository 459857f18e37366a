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

std::vector<MemoryNote> Memory::notes() const {
  std::shared_lock lock(cells_->notes_mutex);
  return cells_->notes;
}

void Memory::replace_notes(std::vector<MemoryNote> notes) {
  std::unique_lock lock(cells_->notes_mutex);
  cells_->notes = std::move(notes);
}

Memory ensure_vault(const std::filesystem::path& folder) {
  Memory handle(folder);
  if (auto made = init_vault(folder); !made) util::log("MEMORY", "Vault konnte nicht angelegt werden: " + made.error());
  return handle;
}

}  // namespace velk::memory
