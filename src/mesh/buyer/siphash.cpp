/*
 * Hashes a byte string by mixing it into four 64-bit words, eight bytes at a time, and folding
 * those words into one result. A closing word that carries the length follows the full words, even
 * when the input is empty. The additions rely on unsigned wrapping.
 */
#include "mesh/buyer/siphash.hpp"

#include <bit>

namespace velk::mesh::buyer {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // The word enters v3 before the rounds and v0 after them; moving either step changes the hash.
  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// Little-endian, whatever the machine's byte order.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t(p[i]) << (8 * i);
  return out;
}

}  // namespace

std::uint64_t siphash(int compression_rounds, int finalization_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::string_view data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // For 15 bytes this is 8, which leaves seven. More than seven cannot remain, so the last word's
  // top byte is free for the length.
  const std::size_t whole = data.size() - data.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8), compression_rounds);
  // The last word: the remaining bytes and the length's low byte at the top.
  s.compress(load_le(p + whole, data.size() - whole) | (std::uint64_t(data.size() & 0xff) << 56), compression_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < finalization_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace velk::mesh::buyer
