/*
 * Checks the limits of ASCII case folding and the collapsing of mixed white space.
 */
#include "helpers/words.hpp"

#include <gtest/gtest.h>

namespace velk::helpers {
namespace {

TEST(Words, AsciiIequals) {
  EXPECT_TRUE(ascii_iequals("My Skill", "mY sKILL"));
  EXPECT_FALSE(ascii_iequals("Ä", "ä"));  // only ASCII letters fold
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
}

TEST(Words, Collapse) {
  // The run after b mixes a newline with an em space.
  EXPECT_EQ(collapse_white_space("  a\t b\n\u2003c  "), "a b c");
  EXPECT_EQ(collapse_white_space(" \n "), "");
}

}  // namespace
}  // namespace velk::helpers
