#pragma once
// The memory handle: the current vault folder and the task's flags, shared by every copy of the
// handle. The note index joins it with the note listing.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>

namespace velk::memory {

class Memory {
 public:
  explicit Memory(std::filesystem::path dir);

  // A copy of the current vault folder (taken under the shared lock).
  std::filesystem::path current_vault_dir() const;
  // Only the application state switches the folder (after it initialised the new one).
  void set_vault_dir(std::filesystem::path dir);

  // Set once the task brought outside web content in; notes written afterwards are marked.
  bool web() const { return cells_->web.load(); }
  void set_web() { cells_->web.store(true); }

  // Action classes the user allowed during the task, one bit each.
  std::uint64_t approved() const { return cells_->approved.load(); }
  void approve(std::uint64_t class_bits) { cells_->approved.fetch_or(class_bits); }

 private:
  struct Cells {
    mutable std::shared_mutex dir_mutex;
    std::filesystem::path dir;
    std::atomic<bool> web{false};
    std::atomic<std::uint64_t> approved{0};
  };
  std::shared_ptr<Cells> cells_;
};

// A new handle on `folder` whose vault is initialised; a failed initialisation is logged
// ("Vault konnte nicht angelegt werden: ...") and the handle returned all the same.
Memory ensure_vault(const std::filesystem::path& folder);

}  // namespace velk::memory
