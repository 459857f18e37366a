#include "settings/text_util.hpp"

#include <gtest/gtest.h>

namespace velk::settings::text {
namespace {

TEST(TextUtil, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},           // no-break space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},            // invalid bytes stay
      {"\xE2\x80\xA8y\xE2\x80\xA9", "y"},        // line and paragraph separators
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(std::string(trim(in)), want) << in;
}

TEST(TextUtil, CountsAndCutsByScalarValues) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(char_count(s), 5u);
  EXPECT_EQ(first_chars(s, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(first_chars(s, 9), s);
  EXPECT_EQ(last_chars(s, 2), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(last_chars(s, 9), s);
  EXPECT_EQ(first_chars(s, 0), "");
  EXPECT_TRUE(valid_utf8(s));
  EXPECT_FALSE(valid_utf8("a\xC3"));
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(to_lower(".EXE \xC3\x89\xC3\x9C"), ".exe \xC3\xA9\xC3\xBC");
}

}  // namespace
}  // namespace velk::settings::text
