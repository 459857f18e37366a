/*
 * Runs one table of lists through both functions, so each row pins the matched words and the
 * normalised text for the same input.
 */
#include "settings/route_lists.hpp"

#include <gtest/gtest.h>

namespace velk::settings {
namespace {

using Views = std::vector<std::string_view>;

using Strings = std::vector<std::string>;

TEST(Splitting, RouteList) {
  struct Case {
    std::string list;
    Views words;
    std::string normalized;
  };
  std::vector<Case> cases = {
      {"paid, local", {"local", "paid"}, "local,paid"},
      {"local,free,shared,paid", {"local", "free", "shared", "paid"}, "all"},
      {"", {}, "all"},
      {"Local", {}, "all"},
      {" shared ,shared", {"shared"}, "shared"},
  };
  // The streamed list names the failing row; for the empty list that text is blank.
  for (const auto& c : cases) {
    EXPECT_EQ(settings::route_list_contains(c.list), c.words) << c.list;
    EXPECT_EQ(settings::normalize_route_list(c.list), c.normalized) << c.list;
  }
}

}  // namespace
}  // namespace velk::settings
