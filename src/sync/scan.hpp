#pragma once
// The folder scan: every file of a root that takes part in the sync, with size and time, and the
// idle tool-chain folders held back when the root asks for it.
#include <cstdint>
#include <string>
#include <vector>

#include "sync/paths.hpp"
#include "sync/plan.hpp"

namespace velk::sync {

inline constexpr std::int64_t kHoldIdleSeconds = 2'592'000;  // 30 days

struct Scan {
  Listing listing;
  bool root_missing = false;  // the root folder does not exist
  // Files named like the sync's own part files (any tag): the run removes those of recorded runs.
  std::vector<std::string> parts;
};

// A missing root gives an empty listing with `root_missing` set. A root or folder that cannot be
// read is an error, never an empty or partial listing: a run must not take it for deletions.
IoResult<Scan> scan_folder(const SyncRoot& root, std::int64_t now_seconds);
IoResult<Scan> scan_folder(const SyncRoot& root);

}  // namespace velk::sync
