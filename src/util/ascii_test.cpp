#include "util/ascii.hpp"

#include <gtest/gtest.h>

namespace velk::util {
namespace {

TEST(Ascii, TrimAndLowerTouchOnlyAscii) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"  a b \t\r\n", "a b"}, {"\f\vx\v", "x"}, {" \t ", ""}, {"", ""}, {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}})
    EXPECT_EQ(trim_ascii(in), out) << in;
  EXPECT_EQ(lower_ascii("Content-TYPE: Ä 1"), "content-type: Ä 1");
  EXPECT_EQ(lower_ascii("\xC3\x84Z"), "\xC3\x84z") << "bytes above ASCII stay as they are";
}

}  // namespace
}  // namespace velk::util
