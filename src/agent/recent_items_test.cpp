/*
 * Checks the age limit at its edge: a newest record of exactly 7200 seconds drops the entry, one
 * of 7199 keeps it.
 */
#include "agent/recent_items.hpp"

#include <gtest/gtest.h>

namespace velk::agent {
namespace {

TEST(RecentItems, YoungerThanTwoHours) {
  std::int64_t now = 1'000'000;
  std::vector<agent::TimedEntry> entries = {
      {"old", "v1", {{now - 9000, "a"}, {now - 7200, "b"}}},
      {"fresh", "v2", {{now - 9000, "c"}, {now - 7199, "d"}}},
      {"empty", "v3", {}},
  };
  auto items = agent::recent_items(entries, now);
  ASSERT_EQ(items.size(), 1u);
  // The text from 9000 seconds ago stays, since only the newest record decides.
  EXPECT_EQ(items[0], (agent::RecentItem{"fresh", "v2", {"c", "d"}}));
}

}  // namespace
}  // namespace velk::agent
