/*
 * Checks package_names against a table of inputs and expected pieces, none of them empty.
 */
#include "sandbox/package_names.hpp"

#include <gtest/gtest.h>

namespace velk::sandbox {
namespace {

using Views = std::vector<std::string_view>;

using Strings = std::vector<std::string>;

TEST(Splitting, PackageNames) {
  // The last literal is cut into parts because a hex escape would otherwise take in the letters b
  // and c.
  std::vector<std::pair<std::string, Views>> cases = {
      {"git, curl  jq", {"git", "curl", "jq"}},
      {"a,,b", {"a", "b"}},
      {" , \t\n,", {}},
      {"a\xE2\x80\x83" "b\xC2\xA0" "c", {"a", "b", "c"}},  // em space and no-break space separate
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sandbox::package_names(in), out) << in;
}

}  // namespace
}  // namespace velk::sandbox
