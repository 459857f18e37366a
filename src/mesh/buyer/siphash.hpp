#pragma once
// SipHash (Aumasson and Bernstein) with a chosen number of compression and finalisation rounds.
// The buyer fingerprints chat messages with SipHash-1-3 under zero keys.
#include <cstdint>
#include <string_view>

namespace velk::mesh::buyer {

std::uint64_t siphash(int compression_rounds, int finalization_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::string_view data);

inline std::uint64_t siphash13(std::string_view data) { return siphash(1, 3, 0, 0, data); }

}  // namespace velk::mesh::buyer
