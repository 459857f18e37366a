/*
 * Mirrors a list of receipts in memory to one file: each change is made to the list first, then
 * the whole list is written out. Call load before the first add, because a save replaces the file
 * with what memory holds. A failed save does not undo the change in memory.
 */
#include "mesh/receipt_book/buyer_receipts.hpp"

#include <algorithm>

#include "route_store/files.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"

namespace velk::mesh {

BuyerReceiptFile::BuyerReceiptFile(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

std::expected<std::vector<SignedReceipt>, std::string> BuyerReceiptFile::load() {
  const auto file = path();
  std::error_code ec;
  // The link itself is examined, so a dangling link is not taken for a missing file.
  if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found)
    return std::vector<SignedReceipt>{};
  std::vector<SignedReceipt> read;
  auto text = route_store::read_or_set_aside(file, "MESH", [&](std::string_view t, std::string* why) {
    auto list = json::read_record<std::vector<SignedReceipt>>(t, json::ArrayForm::allowed);
    if (!list) {
      *why = list.error();
      return false;
    }
    read = std::move(*list);
    return true;
  }, "mesh_receipts");
  if (!text) return std::unexpected(file.filename().string() + " could not be read and was set aside");
  std::lock_guard lock(mutex_);
  // Skipping equal receipts keeps a repeated load from doubling the list.
  for (const auto& r : read)
    if (std::find(kept_.begin(), kept_.end(), r) == kept_.end()) kept_.push_back(r);
  return read;
}

// The caller must hold mutex_, which cannot be locked a second time here.
std::expected<void, std::string> BuyerReceiptFile::save_locked() {
  std::error_code ec;
  std::filesystem::create_directories(data_dir_, ec);
  auto written = util::write_atomic(path(), json::write_record(kept_));
  if (!written) {
    util::log("MESH", "Quittungen des Käufers nicht gespeichert: " + written.error());
    return std::unexpected(written.error());
  }
  return {};
}

std::expected<void, std::string> BuyerReceiptFile::add(const SignedReceipt& receipt) {
  std::lock_guard lock(mutex_);
  kept_.push_back(receipt);
  return save_locked();
}

std::expected<void, std::string> BuyerReceiptFile::confirm(const std::vector<SignedReceipt>& delivered) {
  std::lock_guard lock(mutex_);
  const auto before = kept_.size();
  // Whole receipts are compared, so another receipt for the same reservation stays.
  std::erase_if(kept_, [&](const SignedReceipt& r) {
    return std::find(delivered.begin(), delivered.end(), r) != delivered.end();
  });
  if (kept_.size() == before) return {};
  return save_locked();
}

std::vector<SignedReceipt> BuyerReceiptFile::kept() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

}  // namespace velk::mesh
