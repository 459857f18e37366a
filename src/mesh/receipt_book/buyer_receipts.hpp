#pragma once
// The buyer's countersigned receipts on disk until the cloud has them: a receipt is written before
// it joins the upload list and leaves the file only after an upload that carried it succeeded,
// so a crash or a stop before the upload loses nothing, and the next run uploads it.
//
// File in the data folder, rewritten whole and atomically on every change:
//   mesh-buyer-receipts.json  compact JSON array of SignedReceipt, oldest first
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/wire/records.hpp"

namespace velk::mesh {

inline constexpr const char* kBuyerReceiptsFile = "mesh-buyer-receipts.json";

class BuyerReceiptFile {
 public:
  explicit BuyerReceiptFile(std::filesystem::path data_dir);

  // Reads the receipts an earlier run left. A missing file is an empty list; one that does not
  // read is moved aside (logged) and the error returned, so no later save overwrites it. What it
  // holds is kept here too, and stays until confirmed.
  std::expected<std::vector<SignedReceipt>, std::string> load();

  // Keeps a receipt and saves. A failed save is logged and returned; the receipt stays here and
  // is written with the next save.
  std::expected<void, std::string> add(const SignedReceipt& receipt);

  // Drops the receipts the cloud accepted and saves (nothing is written when none of them was
  // kept).
  std::expected<void, std::string> confirm(const std::vector<SignedReceipt>& delivered);

  std::vector<SignedReceipt> kept() const;
  std::filesystem::path path() const { return data_dir_ / kBuyerReceiptsFile; }

 private:
  std::expected<void, std::string> save_locked();

  std::filesystem::path data_dir_;
  // Held from the change to the rename, so an older list never lands after a newer one.
  mutable std::mutex mutex_;
  std::vector<SignedReceipt> kept_;
};

}  // namespace velk::mesh
