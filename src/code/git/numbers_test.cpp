/*
 * Checks `numbers` against a table of texts, printing the text of a failing row.
 */
#include "code/git/numbers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velk::code::git {
namespace {

TEST(GitNumbers, WordsAsSigned64BitNumbers) {
  // In the third row twenty nines overflow to 0, while the smallest 64-bit value still fits.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      {"3\t1", {3, 1}},
      {"3 x", {3, 0}},
      {"+7 -8 99999999999999999999 -9223372036854775808", {7, -8, 0, INT64_MIN}},
      {"+-5 1.5 ", {0, 0}},
      {"", {}},
  };
  for (const auto& [text, nums] : cases) EXPECT_EQ(numbers(text), nums) << text;
}

}  // namespace
}  // namespace velk::code::git
