#include "agent/tool_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velk::agent {
namespace {

// The list is process-wide: each test uses its own first text so the tests stay independent.
TEST(ToolKeys, InsertLookupAndDropOfTheOldest) {
  EXPECT_FALSE(remember_tool_consent("keys", "k1", false));
  for (int i = 1; i <= 2001; ++i) EXPECT_TRUE(remember_tool_consent("keys", "k" + std::to_string(i), true));
  EXPECT_TRUE(remember_tool_consent("keys", "k1", false));
  EXPECT_TRUE(remember_tool_consent("keys", "k1", true));  // known: no second copy
  EXPECT_TRUE(remember_tool_consent("keys", "k2001", false));
  // The 2002nd key drops the 500 oldest first.
  EXPECT_TRUE(remember_tool_consent("keys", "k2002", true));
  EXPECT_FALSE(remember_tool_consent("keys", "k1", false));
  EXPECT_FALSE(remember_tool_consent("keys", "k500", false));
  EXPECT_TRUE(remember_tool_consent("keys", "k501", false));
  EXPECT_TRUE(remember_tool_consent("keys", "k2002", false));
  // 1502 remain: 499 more are appended (2001 kept) before the next insert drops k501 … k1000.
  for (int i = 2003; i <= 2501; ++i) remember_tool_consent("keys", "k" + std::to_string(i), true);
  EXPECT_TRUE(remember_tool_consent("keys", "k501", false));
  remember_tool_consent("keys", "k2502", true);
  EXPECT_FALSE(remember_tool_consent("keys", "k501", false));
  EXPECT_FALSE(remember_tool_consent("keys", "k1000", false));
  EXPECT_TRUE(remember_tool_consent("keys", "k1001", false));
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
