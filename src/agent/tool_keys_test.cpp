#include "agent/tool_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velk::agent {
namespace {

// The list is process-wide and other tests of this binary add to it (the chat agent's MCP tools
// keep their consents there): each test uses its own first text, and this one first fills the list
// until a drop took the fill's first entry, which leaves exactly 1,502 entries, all of the fill.
TEST(ToolKeys, InsertLookupAndDropOfTheOldest) {
  ASSERT_TRUE(remember_tool_consent("fill", "f1", true));
  for (int i = 2; remember_tool_consent("fill", "f1", false); ++i) {
    ASSERT_LE(i, 5000) << "no drop";
    remember_tool_consent("fill", "f" + std::to_string(i), true);
  }
  EXPECT_FALSE(remember_tool_consent("keys", "k1", false));
  // 499 keys fill the list to 2,001; each later insert at 2,001 first drops the 500 oldest.
  for (int i = 1; i <= 1999; ++i) {
    EXPECT_TRUE(remember_tool_consent("keys", "k" + std::to_string(i), true));
    if (i == 1500) EXPECT_TRUE(remember_tool_consent("keys", "k1", false)) << "only the fill went so far";
  }
  EXPECT_TRUE(remember_tool_consent("keys", "k1", true));  // known: no second copy, nothing dropped
  EXPECT_TRUE(remember_tool_consent("keys", "k1", false));
  // Kept now: the last two of the fill and k1 … k1999. The next insert drops those two and k1 … k498.
  EXPECT_TRUE(remember_tool_consent("keys", "k2000", true));
  EXPECT_FALSE(remember_tool_consent("keys", "k1", false));
  EXPECT_FALSE(remember_tool_consent("keys", "k498", false));
  EXPECT_TRUE(remember_tool_consent("keys", "k499", false));
  EXPECT_TRUE(remember_tool_consent("keys", "k2000", false));
}

TEST(ToolKeys, WholeKeysAreCompared) {
  remember_tool_consent("chat-a", "srv.tool", true);
  EXPECT_TRUE(remember_tool_consent("chat-a", "srv.tool", false));
  EXPECT_FALSE(remember_tool_consent("chat-a", "srv.too", false));
  EXPECT_FALSE(remember_tool_consent("chat-b", "srv.tool", false));
  EXPECT_FALSE(remember_tool_consent("chat-a|srv", "tool", false));
  EXPECT_FALSE(remember_tool_consent("chat-a", "srv.tool2", false));
}

TEST(ToolKeys, ConcurrentInsertsAllLand) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) remember_tool_consent("threads", std::to_string(t) + "-" + std::to_string(i), true);
    });
  threads.clear();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 100; ++i)
      EXPECT_TRUE(remember_tool_consent("threads", std::to_string(t) + "-" + std::to_string(i), false));
}

TEST(DragPoints, Forms) {
  using P = std::pair<Point, Point>;
  const P expected{{10, 20}, {300, -40}};
  struct Case {
    std::string_view input;
    std::optional<P> want;
  };
  const Case cases[] = {
      {"10, 20 -> 300, -40", expected},
      {"(10,20) (300,-40)", expected},
      {"10,20 → 300,-40", expected},
      {"10 , 20→300 ,  -40", expected},
      {"10,20;300,-40", expected},
      {"from 10,20 to 300,-40", expected},
      {"10,20", std::nullopt},
      {"", std::nullopt},
      {"a,b c,d", std::nullopt},
      {"10,20 99999999999,1", std::nullopt},
      {"1,2 3,4 5,6", P{{1, 2}, {3, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_drag_points(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace velk::agent
