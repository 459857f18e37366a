#include "mesh/buyer/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::mesh::buyer {
namespace {

std::string counting(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The paper's test vector checks the construction itself (key 00..0f, message 00..0e,
// SipHash-2-4). The SipHash-1-3 values were worked out by a separate reference written from the
// paper's definition, which reproduces that test vector too.
TEST(SipHash, MatchesReferenceValues) {
  constexpr std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash(2, 4, k0, k1, counting(15)), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash(1, 3, k0, k1, counting(15)), 0xd320d86d2a519956ULL);
  struct Case {
    std::string data;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xd1fba762150c532cULL},
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},  // exactly one word, then the length word
      {"user\xffhello\xff", 0xc2f1a76bf28a7097ULL},
      {"\xff\xff", 0x1dcbe1ce95dcba8eULL},
      {counting(15), 0xf30eb725bb91c9eaULL},
  };
  for (const Case& c : cases) EXPECT_EQ(siphash13(c.data), c.hash) << c.data.size() << " bytes";
}

}  // namespace
}  // namespace velk::mesh::buyer
