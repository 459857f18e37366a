/*
 * Holds one receipt per reservation and a list of claims, each under its own mutex, and writes
 * both to disk together. An upload works on copies: it posts them with no lock held, then removes
 * entries that were booked or have grown too old, provided they have not changed meanwhile. Load
 * before anything that stores, since storing rewrites both files from memory. Storing takes
 * save_mutex_ and then each list's mutex in turn, so it must not be called with either list
 * locked.
 */
#include "mesh/receipt_book/receipt_book.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "route_store/files.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"

namespace velk::mesh::host {
namespace {

// The list a file holds: empty when the file is missing; an error when it does not read, in which
// case it has been moved aside (and logged) so that no later save overwrites it.
template <class T>
std::expected<std::vector<T>, std::string> read_list(const std::filesystem::path& path) {
  std::error_code ec;
  // A dangling link counts as present here and goes on to the read below.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found)
    return std::vector<T>{};
  std::vector<T> out;
  auto text = route_store::read_or_set_aside(path, "MESH", [&](std::string_view t, std::string* why) {
    auto list = json::read_record<std::vector<T>>(t, json::ArrayForm::allowed);
    if (!list) {
      *why = list.error();
      return false;
    }
    out = std::move(*list);
    return true;
  }, "mesh_receipts");
  if (!text) return std::unexpected(path.filename().string() + " could not be read and was set aside");
  return out;
}

}  // namespace

ReceiptBook::ReceiptBook(Options options) : options_(std::move(options)) {}

std::int64_t ReceiptBook::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::expected<void, std::string> ReceiptBook::load() {
  // Both files are read before any error is returned, so damage to one does not keep the other
  // from loading.
  auto receipts = read_list<SignedReceipt>(options_.data_dir / kReceiptsFile);
  auto claims = read_list<Receipt>(options_.data_dir / kClaimsFile);
  if (receipts) {
    std::lock_guard lock(book_mutex_);
    // An entry already in the book wins over the one from disk, and of two in the file for one
    // reservation the first stays.
    for (auto& r : *receipts) book_.try_emplace(r.receipt.reservation, std::move(r));
  }
  if (claims) {
    std::lock_guard lock(claims_mutex_);
    for (auto& c : *claims)
      if (std::find(claims_.begin(), claims_.end(), c) == claims_.end()) claims_.push_back(std::move(c));
  }
  if (!receipts && !claims) return std::unexpected(receipts.error() + "; " + claims.error());
  if (!receipts) return std::unexpected(receipts.error());
  if (!claims) return std::unexpected(claims.error());
  return {};
}

void ReceiptBook::put(SignedReceipt receipt, Save save) {
  {
    std::lock_guard lock(book_mutex_);
    // The key is copied out first because the receipt it comes from is moved in the next call.
    std::string key = receipt.receipt.reservation;
    book_.insert_or_assign(std::move(key), std::move(receipt));
  }
  // The block above has released book_mutex_, which store locks again. Without Save::now the
  // change stays in memory until the next store.
  if (save == Save::now) (void)store();
}

void ReceiptBook::add_claim(Receipt receipt) {
  {
    std::lock_guard lock(claims_mutex_);
    claims_.push_back(std::move(receipt));
  }
  (void)store();
}

std::optional<SignedReceipt> ReceiptBook::find(std::string_view reservation) const {
  std::lock_guard lock(book_mutex_);
  if (auto it = book_.find(reservation); it != book_.end()) return it->second;
  return std::nullopt;
}

std::vector<SignedReceipt> ReceiptBook::receipts() const {
  std::lock_guard lock(book_mutex_);
  std::vector<SignedReceipt> out;
  out.reserve(book_.size());
  for (const auto& [id, r] : book_) out.push_back(r);
  return out;
}

std::vector<Receipt> ReceiptBook::claims() const {
  std::lock_guard lock(claims_mutex_);
  return claims_;
}

std::expected<void, std::string> ReceiptBook::store() {
  // Held from copying the lists to the last write, so two stores at once cannot leave the older
  // copy on disk.
  std::lock_guard save(save_mutex_);
  const std::string receipts = json::write_record(this->receipts());
  const std::string claims = json::write_record(this->claims());
  std::error_code ec;
  std::filesystem::create_directories(options_.data_dir, ec);
  auto written = util::write_atomic(options_.data_dir / kReceiptsFile, receipts);
  if (written) written = util::write_atomic(options_.data_dir / kClaimsFile, claims);
  if (!written) {
    util::log("MESH", "Quittungen nicht gespeichert: " + written.error());
    return std::unexpected(written.error());
  }
  return {};
}

UploadResult ReceiptBook::upload(const CloudPoster* poster,
                                 const std::function<std::vector<std::string>()>& live_reservations) {
  UploadResult result;
  if (!poster || !*poster) {
    result.kind = UploadResult::Kind::signed_out;
    return result;
  }
  // These copies are also the yardstick afterwards: only what was sent may be removed.
  const std::vector<SignedReceipt> sent = receipts();
  const std::vector<Receipt> sent_claims = claims();
  if (sent.empty() && sent_claims.empty()) return result;

  json::Json body = json::Json::object();
  body["claims"] = json::to_free(json::to_value(sent_claims));
  body["receipts"] = json::to_free(json::to_value(sent));
  body["role"] = "host";
  auto answer = (*poster)(kReceiptsPath, body);
  // Nothing is removed on failure, so the same entries go out with the next upload.
  if (!answer) {
    util::log("MESH", "Quittungen nicht übertragen: " + answer.error());
    result.kind = UploadResult::Kind::failed;
    result.error = answer.error();
    return result;
  }
  result.kind = UploadResult::Kind::done;
  // An answer of another shape books nothing, and then age alone decides what goes.
  if (answer->is_object())
    if (auto it = answer->find("booked"); it != answer->end() && it->is_array())
      for (const auto& id : *it)
        if (id.is_string()) result.booked.push_back(id.get<std::string>());
  const std::set<std::string, std::less<>> booked(result.booked.begin(), result.booked.end());
  // If the keep time were 100 and now 1000, the cutoff would be 900: an unbooked entry stamped 900
  // goes, one stamped 901 stays.
  const std::int64_t cutoff = now() - kUnbookedKeepSeconds;

  {
    std::lock_guard lock(book_mutex_);
    // The callback runs with book_mutex_ held, so it must not call back into this book. An empty
    // callback means no reservation is live.
    std::vector<std::string> live_list = live_reservations ? live_reservations() : std::vector<std::string>{};
    const std::set<std::string, std::less<>> live(live_list.begin(), live_list.end());
    for (const SignedReceipt& r : sent) {
      const std::string& id = r.receipt.reservation;
      // A live reservation keeps its receipt even when booked or old; otherwise an unbooked one
      // stays until the cutoff passes it.
      if (live.contains(id) || (!booked.contains(id) && r.receipt.ts > cutoff)) continue;
      auto it = book_.find(id);
      // A receipt replaced during the post differs from the one sent and stays for the next
      // upload.
      if (it != book_.end() && it->second == r) {
        book_.erase(it);
        ++result.receipts_removed;
      }
    }
  }
  {
    std::lock_guard lock(claims_mutex_);
    for (const Receipt& c : sent_claims) {
      // Claims follow the same booking and age rule, but live reservations do not hold them back.
      if (!booked.contains(c.reservation) && c.ts > cutoff) continue;
      if (auto it = std::find(claims_.begin(), claims_.end(), c); it != claims_.end()) {
        claims_.erase(it);
        ++result.claims_removed;
      }
    }
  }
  (void)store();
  // The result stays done even if that save failed, because the cloud has answered; the files
  // catch up at the next successful store.
  return result;
}

}  // namespace velk::mesh::host
