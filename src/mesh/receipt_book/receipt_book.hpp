#pragma once
// The host's receipt book: the latest countersigned receipt of every reservation it served, and
// the claims (receipts a buyer never countersigned), kept on disk until the cloud has booked
// them, so that no earned receipt is lost to a restart or a failed upload.
//
// Files in the data folder, each rewritten whole and atomically on every change:
//   mesh-receipts.json  compact JSON array of SignedReceipt, in reservation id order
//   mesh-claims.json    compact JSON array of Receipt
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "mesh/wire/records.hpp"

namespace velk::mesh::host {

inline constexpr const char* kReceiptsFile = "mesh-receipts.json";
inline constexpr const char* kClaimsFile = "mesh-claims.json";
inline constexpr std::string_view kReceiptsPath = "/api/mesh/receipts";
// An entry of an ended chat that the cloud has not booked this long after it was made is given
// up at the next successful upload.
inline constexpr std::int64_t kUnbookedKeepSeconds = 259'200;

// POSTs a JSON body to a path of the cloud; the JSON answer, or the error text of a network
// fault, an error status or an answer with an "error" member.
using CloudPoster =
    std::function<std::expected<json::Json, std::string>(std::string_view path, const json::Json& body)>;

struct UploadResult {
  enum class Kind { signed_out, nothing_to_send, failed, done };
  Kind kind = Kind::nothing_to_send;
  std::string error;                 // failed: the poster's text
  std::vector<std::string> booked;   // done: the reservation ids the cloud booked
  std::size_t receipts_removed = 0;
  std::size_t claims_removed = 0;
};

class ReceiptBook {
 public:
  struct Options {
    std::filesystem::path data_dir;
    std::function<std::int64_t()> now;  // Unix seconds; empty: the system clock
  };
  explicit ReceiptBook(Options options);

  // Reads both files into the book (an entry already in memory is newer and stays). A missing
  // file is an empty list; one that does not read is moved aside (logged) and the error returned,
  // so that the next save cannot overwrite it.
  std::expected<void, std::string> load();

  // Keeps a countersigned receipt as its reservation's latest and saves the book, at once or,
  // with Save::later, when the caller runs store() (a host saves off the buyer's turn).
  enum class Save { now, later };
  void put(SignedReceipt receipt, Save save = Save::now);
  // Keeps a receipt the buyer did not countersign and saves the claims.
  void add_claim(Receipt receipt);

  std::optional<SignedReceipt> find(std::string_view reservation) const;
  std::vector<SignedReceipt> receipts() const;
  std::vector<Receipt> claims() const;

  // Writes both files from a snapshot. A failure is logged and returned; the book in memory stays
  // whole and is written again at the next save.
  std::expected<void, std::string> store();

  // One upload to "/api/mesh/receipts" ({"claims", "receipts", "role": "host"}); `poster` is none
  // while signed out. On success, receipts of reservations without a live chat
  // (`live_reservations`, asked while the book is locked) leave the book when the cloud booked
  // them or they are older than kUnbookedKeepSeconds; claims leave on the same terms. Only what
  // was sent is removed: a receipt that replaced it meanwhile stays. A failure is logged
  // ("Quittungen nicht übertragen: ...") and changes nothing.
  UploadResult upload(const CloudPoster* poster, const std::function<std::vector<std::string>()>& live_reservations);

 private:
  std::int64_t now() const;

  Options options_;
  mutable std::mutex book_mutex_;
  std::map<std::string, SignedReceipt, std::less<>> book_;
  mutable std::mutex claims_mutex_;
  std::vector<Receipt> claims_;
  // Held from snapshot to rename, so an older snapshot never lands after a newer one.
  std::mutex save_mutex_;
};

}  // namespace velk::mesh::host
