/*
 * Checks the hex codec and Ed25519 signing and verification. Hex text is the common form: the
 * vectors are decoded into a seed and a message, and the resulting keys and signatures are
 * compared as lowercase hex. The refusal checks start from the third vector and spoil one input at
 * a time.
 */
#include "shared/signatures.hpp"

#include <gtest/gtest.h>

namespace velk::shared {
namespace {

// The text must be valid hex for no more bytes than a Seed holds: the result is used without a
// check and the copy has no bound.
Seed seed_of(std::string_view hex) {
  auto bytes = hex_decode(hex);
  Seed s{};
  std::copy(bytes->begin(), bytes->end(), s.begin());
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
constexpr Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Hex, EncodeAndDecode) {
  // The length 3 is given because the text starts with a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(hex_encode(std::string("\x00\xAB\xFF", 3)), "00abff");
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_decode("00abff"), std::string("\x00\xAB\xFF", 3));
  EXPECT_EQ(hex_decode("00ABFF"), std::string("\x00\xAB\xFF", 3));
  EXPECT_EQ(hex_decode(""), std::string());
  // "abc" fails for its odd length; the others have two bytes each, so it is their characters that
  // must be refused.
  for (const char* bad : {"abc", "zz", "0 ", "+a", "\xC3\xA4"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    Seed seed = seed_of(v.seed);
    std::string message = *hex_decode(v.message);
    EXPECT_EQ(public_key_hex(seed), v.public_key);
    EXPECT_EQ(sign_hex(seed, message), v.signature);
    EXPECT_TRUE(verify_hex(v.public_key, message, v.signature));
    EXPECT_TRUE(verify_hex(upper(v.public_key), message, upper(v.signature)));
    // Swapped, the key has 128 digits and the signature 64, so neither has its proper length.
    EXPECT_FALSE(verify_hex(v.signature, message, v.public_key)) << "arguments swapped";
  }
}

TEST(Ed25519, StrictVerificationRefusesBadInput) {
  // This vector's message has two bytes, so there is a first byte to alter: 0xaf becomes 0xae.
  const Vector& v = kVectors[2];
  std::string message = *hex_decode(v.message);
  std::string key = v.public_key;
  std::string sig = v.signature;
  std::string other_message = message;
  other_message[0] ^= 1;
  // 64 digits, the proper length, so the refusal cannot come from the length.
  std::string small_order_key = "01" + std::string(62, '0');  // the neutral element
  // S + L: the same signature with a non-canonical scalar.
  auto raw = *hex_decode(sig);
  static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // S is the second half of the signature, lowest byte first. Its first byte gives 0x18 + 0xed =
    // 0x105: 0x05 is stored and 1 carried. The last gives 0x0a + 0x10 = 0x1a, so the sum still
    // fits 32 bytes. The cast keeps bytes from 0x80 up from turning negative where char is signed.
    unsigned sum = static_cast<unsigned char>(raw[32 + i]) + kOrder[i] + carry;
    raw[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  std::string malleable = hex_encode(raw);
  struct Case {
    std::string key, message, sig;
    const char* what;
  } cases[] = {
      {key, other_message, sig, "message changed"},
      {key.substr(0, 62), message, sig, "key of 62 characters"},
      {key + "00", message, sig, "key of 66 characters"},
      {key, message, sig.substr(0, 126), "signature of 126 characters"},
      {key, message, sig + "00", "signature of 130 characters"},
      {" " + key, message, sig, "key with a blank"},
      {key, message, sig + "\n", "signature with a line feed"},
      {small_order_key, message, sig, "small-order key"},
      {key, message, malleable, "S plus the group order"},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_hex(c.key, c.message, c.sig)) << c.what;
}

TEST(Ed25519, SigningIsDeterministic) {
  Seed seed{};
  seed.fill(7);
  std::string a = sign_hex(seed, "velk-skill-v1\nabc");
  // Ed25519 derives its nonce from the key and the message, so no random input can make the two
  // signatures differ.
  EXPECT_EQ(a, sign_hex(seed, "velk-skill-v1\nabc"));
  EXPECT_EQ(a.size(), 128u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace velk::shared
