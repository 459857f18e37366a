#pragma once
// The host's published status: whether it offers models now and why not, the models it offers,
// and two counters that only the serving of buyers changes. The offer loop writes the first four
// fields, the mesh status command reads them all.
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/receipt_book/receipt_book.hpp"

namespace velk::mesh::host {

struct HostStatusView {
  bool offering = false;
  std::string reason;  // a short code ("no_models", "preparing"), empty while offering
  std::string detail;
  std::vector<std::string> models;  // ids of the models offered now
  std::uint64_t answers = 0;        // answers delivered to buyers
  std::int64_t earned = 0;          // credit gained by countersigned receipts
};

class HostStatus {
 public:
  // Replaces the first four fields; the counters stay.
  void set(bool offering, std::string reason, std::string detail, std::vector<std::string> models);
  void count_answer();
  // Adds what a countersigned receipt gained over the receipt the book holds for its reservation
  // (all of its cost when there is none); nothing when that is not positive. Call it before the
  // receipt goes into the book.
  void add_earned(const ReceiptBook& book, const SignedReceipt& receipt);
  HostStatusView snapshot() const;

 private:
  mutable std::mutex mutex_;
  HostStatusView status_;
};

}  // namespace velk::mesh::host
