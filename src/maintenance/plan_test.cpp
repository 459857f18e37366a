/*
 * Checks which model answers parse_plan accepts and which values the resulting plan holds. Text
 * around a single JSON object is tolerated, whether prose or a code fence.
 */
#include "maintenance/plan.hpp"

#include <gtest/gtest.h>

namespace velk::maintenance {
namespace {

// A second object or a stray brace in the prose makes the answer unreadable, as do a numeric id, a
// null list and a repeated key. An unknown key is ignored, and a recipe given as an array is read
// with two elements but not with four.
TEST(Plan, FindingAndReading) {
  struct Case {
    const char* answer;
    bool readable;
  } cases[] = {
      {"{}", true},
      {"Hier ist der Plan:\n```json\n{\"summary\": \"ok\"}\n```\nFertig.", true},
      {"no braces at all", false},
      {"} before {", false},
      {"{\"summary\": \"a\"} and {\"summary\": \"b\"}", false},
      {"a {brace in prose} then {\"summary\": \"a\"}", false},
      {R"({"delete": [{"id": 3}]})", false},
      {R"({"merge": null})", false},
      {R"({"merge": [], "merge": []})", false},
      {R"({"unknown": 1, "summary": "kept"})", true},
      {R"({"merge": [{"ids": ["L1", 2]}]})", false},
      {R"({"recipes": [["t", "a, b", "steps", "extra"]]})", false},
      {R"({"recipes": [["t", "a, b"]]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_plan(c.answer).has_value(), c.readable) << c.answer;
}

TEST(Plan, Values) {
  auto p = parse_plan(R"(x {"delete": [{"id": "L3"}], "merge": [{"ids": ["L1", "L2"]}], "summary": "s"} y)");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->delete_.size(), 1u);
  EXPECT_EQ(p->delete_[0].id, "L3");
  EXPECT_EQ(p->delete_[0].reason, "");
  EXPECT_EQ(p->merge[0].ids, (std::vector<std::string>{"L1", "L2"}));
  EXPECT_EQ(p->merge[0].title, "");
  EXPECT_EQ(p->summary, "s");
  auto empty = parse_plan("{}");
  EXPECT_TRUE(empty->merge.empty() && empty->recipes.empty() && empty->summary.empty());
}

}  // namespace
}  // namespace velk::maintenance
