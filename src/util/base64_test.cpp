/*
 * Checks the codec against fixed pairs in both directions, then checks that the decoder refuses
 * non-canonical text with the exact message. Error texts are compared whole, so rewording one in
 * the decoder fails here.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::util {
namespace {

TEST(Base64, EncodesAndDecodesEveryTail) {
  struct Case {
    // A std::string with an explicit length, because a zero byte would end a plain literal early.
    std::string bytes;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {std::string("\x00\x01\x02\xff", 4), "AAEC/w=="},
               {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  // Every byte value once; 256 leaves one byte after 85 groups of three, so the padded tail is
  // exercised too.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

TEST(Base64, RefusesAnythingButCanonicalTextInTheDecodersWords) {
  struct Case {
    const char* text;
    // Some rows pin the order of the checks: "Q===" has one symbol and reports its length, not its
    // padding. In "aGk=\n" the newline ends the text, so the "=" is no longer trailing and is
    // reported first.
    const char* error;
  } cases[] = {
      {"aG k", "Invalid symbol 32, offset 2."},
      {"aGk\n", "Invalid symbol 10, offset 3."},
      {"aGk=\n", "Invalid symbol 61, offset 3."},
      {" aGk=", "Invalid symbol 32, offset 0."},
      {"aG=k", "Invalid symbol 61, offset 2."},
      {"aGk-", "Invalid symbol 45, offset 3."},
      {"aGk_", "Invalid symbol 95, offset 3."},
      {"aGk\xc3", "Invalid symbol 195, offset 3."},
      {"a", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      {"Q===", "Invalid input length: 1"},
      {"aGk", "Invalid padding"},
      {"aG", "Invalid padding"},
      {"aGk==", "Invalid padding"},
      {"aG=", "Invalid padding"},
      {"QUJDRA===", "Invalid padding"},
      {"=", "Invalid padding"},
      {"aGl=", "Invalid last symbol 108, offset 2."},
      {"aB==", "Invalid last symbol 66, offset 1."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace velk::util
