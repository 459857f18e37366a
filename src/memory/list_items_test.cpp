/*
 * Runs list_items over a table of inputs and expected items, including lists of only brackets,
 * blanks, commas or empty quotes, which must come out empty.
 */
#include "memory/list_items.hpp"

#include <gtest/gtest.h>

namespace velk::memory {
namespace {

using Views = std::vector<std::string_view>;

using Strings = std::vector<std::string>;

TEST(Splitting, ListItems) {
  std::vector<std::pair<std::string, Views>> cases = {
      {"[a, \"b c\", ]", {"a", "b c"}},
      {"[]", {}},
      {"[ , ]", {}},
      {"[\"\"]", {}},
      {"x, y", {"x", "y"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(memory::list_items(in), out) << in;
}

}  // namespace
}  // namespace velk::memory
