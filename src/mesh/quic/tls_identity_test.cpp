/*
 * Checks the hex form of node keys and the creation of identities, using seeds filled with one
 * repeated byte so that runs repeat exactly.
 */
#include "mesh/quic/tls_identity.hpp"

#include <gtest/gtest.h>

namespace velk::mesh::quic {
namespace {

shared::Seed seed_of(std::uint8_t fill) {
  shared::Seed seed{};
  seed.fill(fill);
  return seed;
}

TEST(NodeKey, HexRoundTripAndRefusals) {
  auto key = public_key_of(seed_of(3));
  auto hex = node_key_hex(key);
  EXPECT_EQ(hex, shared::public_key_hex(seed_of(3)));
  auto back = parse_node_key(hex);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, key);
  // In order: empty, 62 digits, 66 digits, and 64 characters whose last is no hex digit, which
  // only the decoding can refuse.
  for (std::string bad : {std::string(), hex.substr(2), hex + "00", std::string(63, 'a') + "g"}) {
    EXPECT_FALSE(parse_node_key(bad)) << bad;
  }
}

TEST(TlsIdentity, CarriesTheSeedsPublicKey) {
  auto a = TlsIdentity::create(seed_of(1));
  auto b = TlsIdentity::create(seed_of(2));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*a)->key(), public_key_of(seed_of(1)));
  EXPECT_NE((*a)->key(), (*b)->key());
  EXPECT_NE((*a)->credentials(), nullptr);
}

}  // namespace
}  // namespace velk::mesh::quic
