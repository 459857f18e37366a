/*
 * Checks that "\r\n" leaves no trace, that a tab between words becomes one blank and that text of
 * white space alone gives no lines.
 */
#include "webfetch/normalized_lines.hpp"

#include <gtest/gtest.h>

namespace velk::webfetch {
namespace {

using Views = std::vector<std::string_view>;

using Strings = std::vector<std::string>;

TEST(Splitting, NormalizedLines) {
  std::vector<std::pair<std::string, Strings>> cases = {
      {"  a   b  \r\n \t \nc\td", {"a b", "c d"}},
      {" \t ", {}},
      {"x\n\ny", {"x", "y"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(webfetch::normalized_lines(in), out) << in;
}

}  // namespace
}  // namespace velk::webfetch
