/*
 * Guards one status record with a mutex and hands out copies, so a reader sees all fields as they
 * stood at one moment.
 */
#include "mesh/receipt_book/host_status.hpp"

namespace velk::mesh::host {

void HostStatus::set(bool offering, std::string reason, std::string detail, std::vector<std::string> models) {
  std::lock_guard lock(mutex_);
  status_.offering = offering;
  status_.reason = std::move(reason);
  status_.detail = std::move(detail);
  status_.models = std::move(models);
}

void HostStatus::count_answer() {
  std::lock_guard lock(mutex_);
  ++status_.answers;
}

void HostStatus::add_earned(const ReceiptBook& book, const SignedReceipt& receipt) {
  // With 30 held and 50 arriving, 20 is added. Had the new receipt been put in the book first, the
  // rise would be 0.
  const auto held = book.find(receipt.receipt.reservation);
  const std::int64_t before = held ? held->receipt.cost : 0;
  // In 128 bits: a rise from a negative cost may not fit 64.
  const __int128 rise = static_cast<__int128>(receipt.receipt.cost) - before;
  if (rise <= 0) return;
  std::lock_guard lock(mutex_);
  // The sum is also taken in 128 bits, so the counter stops at the 64-bit maximum and cannot wrap.
  const __int128 total = status_.earned + rise;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  status_.earned = total > kMax ? kMax : static_cast<std::int64_t>(total);
}

HostStatusView HostStatus::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace velk::mesh::host
