/*
 * Checks trimming, case, counting and splitting on multi-byte and invalid UTF-8, plus how Regex
 * copes with broken subjects. Most inputs are written as byte escapes, so the exact bytes under
 * test are visible.
 */
#include "helpers/unicode.hpp"

#include <gtest/gtest.h>

#include "helpers/regex.hpp"

namespace velk::helpers {
namespace {

using Views = std::vector<std::string_view>;

TEST(Unicode, TrimUsesUnicodeWhiteSpace) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is no white space
      {"x\xC3\xA4 ", "x\xC3\xA4"},
      {"\xFF ", "\xFF"},                       // a stray byte is kept, not taken for a character
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(Unicode, LowerCaseAndCounting) {
  // The literals are split before "e" because a hex escape would otherwise take that letter as one
  // more digit.
  EXPECT_EQ(to_lower("\xC3\x84RGER Stra\xC3\x9F" "e \xCE\xA3"), "\xC3\xA4rger stra\xC3\x9F" "e \xCF\x83");
  EXPECT_EQ(to_lower("A\xFFZ"), "a\xFFz");
  // One character each of one, two, three and four bytes: ten bytes, four characters.
  EXPECT_EQ(char_count("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x99\x82"), 4u);
  EXPECT_EQ(first_chars("a\xC3\xA4\xE2\x82\xAC", 2), "a\xC3\xA4");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(Unicode, LinesAndPieces) {
  // A lone "\n" ends one empty line, while a "\r" without "\n" after it ends none.
  std::vector<std::pair<std::string, Views>> lines = {
      {"a\r\nb\n", {"a", "b"}}, {"a\n\nb", {"a", "", "b"}}, {"", {}}, {"\n", {""}}, {"a\rb", {"a\rb"}}};
  for (const auto& [in, out] : lines) EXPECT_EQ(split_lines(in), out) << in;
  // The em space and the blank after it form one run, so no empty piece appears between a and b.
  EXPECT_EQ(split_white_space(" a\xE2\x80\x83 b\t"), (Views{"a", "b"}));
  EXPECT_EQ(split_on("a||b|", "|"), (Views{"a", "", "b", ""}));
  // join puts the separator between each two pieces, empty ones included: it undoes split_on.
  using Parts = std::vector<std::string>;
  for (const auto& [in, out] : std::vector<std::pair<Parts, std::string>>{
           {{}, ""}, {{"a"}, "a"}, {{"a", "", "b", ""}, "a||b|"}, {{"", "x"}, "|x"}})
    EXPECT_EQ(join(in, "|"), out) << out;
  EXPECT_EQ(join({"one", "two"}, ", "), "one, two");
}

TEST(Unicode, RegexToleratesInvalidUtf8Subjects) {
  auto re = Regex::compile(R"((\w+)=(\d+))");
  ASSERT_TRUE(re.has_value());
  // The lone \xC3 stands between y and =, so that pair gives no match, yet the search goes on. The
  // last pair also needs \w to match a letter outside ASCII.
  auto found = re->find_all("x=1 \xFF y\xC3=22 \xC3\xA4=3");
  ASSERT_TRUE(found.has_value());
  std::vector<std::string_view> groups;
  for (const auto& m : *found) groups.push_back(m.group1.value());
  EXPECT_EQ(groups, (Views{"x", "\xC3\xA4"}));
  EXPECT_FALSE(Regex::compile("(unclosed").has_value());
}

TEST(Unicode, PlainNames) {
  for (std::string_view plain : {"", "Grüße-2024_v1.0+x", "日本語", "données", "x"}) EXPECT_TRUE(is_plain_name(plain)) << plain;
  // The last text ends in a stray byte, which is refused just like a blank or a slash.
  for (std::string_view odd : {"a b", "a/b", "a\\b", "c:", "\"q\"", "tab\t", "a\xff"}) EXPECT_FALSE(is_plain_name(odd)) << odd;
}

}  // namespace
}  // namespace velk::helpers
