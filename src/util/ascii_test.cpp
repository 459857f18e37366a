/*
 * Runs the ASCII helpers over tables of input and expected output; each failure prints its input,
 * which tells the rows apart.
 */
#include "util/ascii.hpp"

#include <gtest/gtest.h>

namespace velk::util {
namespace {

TEST(Ascii, TrimAndLowerTouchOnlyAscii) {
  // C2 A0 is the no-break space: white space in Unicode but not in ASCII, so it stays.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"  a b \t\r\n", "a b"}, {"\f\vx\v", "x"}, {" \t ", ""}, {"", ""}, {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}})
    EXPECT_EQ(trim_ascii(in), out) << in;
  EXPECT_EQ(lower_ascii("Content-TYPE: Ä 1"), "content-type: Ä 1");
  EXPECT_EQ(lower_ascii("\xC3\x84Z"), "\xC3\x84z") << "bytes above ASCII stay as they are";
}

TEST(Ascii, ReplaceAllLeftToRight) {
  struct Case {
    std::string_view text, from, to, out;
  };
  // In "aaa" the match at 0 uses two bytes and the search resumes at 2, giving "ba". The split
  // literal keeps the hex escape from taking the following "a" as a digit.
  for (const auto& c : {Case{"# a\n# b", "# ", "## ", "## a\n## b"}, Case{"aaa", "aa", "b", "ba"},
                        Case{"x", "", "y", "x"}, Case{"&amp;lt;", "&amp;", "&", "&lt;"}, Case{"", "a", "b", ""},
                        Case{"a\xC3\x84" "a", "a", "\xC3\x84", "\xC3\x84\xC3\x84\xC3\x84"}})
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out) << c.text;
}

TEST(Ascii, EntitiesAreDecodedOnce) {
  struct Case {
    std::string_view text, out;
  };
  // "&#99999999;" just fits the length limit, then fails because its value passes 0x10FFFF.
  for (const auto& c : {Case{"a &lt;b&gt; &quot;c&quot; &apos;d&#39; &#34;", "a <b> \"c\" 'd' \""},
                        Case{"&amp;lt; stays &lt;", "&lt; stays <"}, Case{"x&nbsp;y&#13;", "x y\r"},
                        Case{"&#xE4;&#228;&#x1F600;", "\xC3\xA4\xC3\xA4\xF0\x9F\x98\x80"},
                        Case{"&unknown; & ;&#; &#xD800; &#0; &#99999999; &lt", "&unknown; & ;&#; &#xD800; &#0; &#99999999; &lt"},
                        Case{"", ""}, Case{"&;", "&;"}})
    EXPECT_EQ(decode_entities(c.text), c.out) << c.text;
}

}  // namespace
}  // namespace velk::util
