/*
 * Pins down how the next parts are picked from a list of states, and how the results of finished
 * needs are joined into one text. States and results line up with the plan by position, while
 * needs name parts by number.
 */
#include "team/plan_parts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::team {
namespace {

using Views = std::vector<std::string_view>;

using Strings = std::vector<std::string>;

TEST(ReadyParts, WaitingPartsWhoseNeedsAreDone) {
  std::vector<team::PlanPart> parts = {{1, {}}, {2, {1}}, {3, {1, 2}}, {4, {}}, {5, {1}}, {6, {4}}};
  struct Case {
    std::vector<std::string> states;
    std::vector<std::size_t> ready;
  };
  // In the third row part 5 has its need done, but "Waiting" with a capital letter does not count
  // as waiting, so index 5 (part 6) is left alone.
  std::vector<Case> cases = {
      {{"waiting", "waiting", "waiting", "waiting", "waiting", "waiting"}, {0, 3}},
      {{"done", "waiting", "waiting", "running", "waiting", "waiting"}, {1, 4}},
      {{"done", "failed", "waiting", "done", "Waiting", "waiting"}, {5}},
      {{"done", "done", "waiting", "done", "done", "running"}, {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(team::ready_parts(parts, c.states), c.ready);
}

TEST(NeededResults, ListsFinishedNeedsInNeedOrder) {
  std::vector<team::PlanPart> plan = {{1, {}}, {2, {}}, {3, {2, 1}}, {4, {3, 9, 1}}};
  std::vector<std::optional<std::string>> results = {"one", "two", std::nullopt, std::nullopt};
  // The last argument is a position: 2 means part 3.
  EXPECT_EQ(team::needed_results(plan, results, 2), "Part 2: two\n\nPart 1: one");
  EXPECT_EQ(team::needed_results(plan, results, 3), "Part 1: one");  // 3 unfinished, 9 unknown
  EXPECT_EQ(team::needed_results(plan, results, 0), "");
}

}  // namespace
}  // namespace velk::team
