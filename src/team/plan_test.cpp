/*
 * Follows a team plan from its text to its schedule, its final report and its mailbox. parse_plan
 * yields numbered parts with absolute claims or an error text, and the later tests feed such
 * parts, or ones built by hand, to the scheduling and report functions. Needs name parts by
 * number, while ready_parts and plan_waves answer with zero-based positions. The refusal table
 * compares whole error texts, so a change of wording there breaks it.
 */
#include "team/plan.hpp"

#include <gtest/gtest.h>

namespace velk::team {
namespace {

TEST(TeamPlan, ReadsPartsNeedsAndClaims) {
  // The lines mix English and German field names, quotes and several bullet marks. The slash at
  // the end of ~/out/ is gone from the claim, and the last line, which has no number, gets 3 from
  // its place.
  auto plan = parse_plan(
      "  1. Collect the prices | needs: - | files: prices.csv\n\n"
      "* 2. Write the summary | braucht: 1 | Dateien: ~/out/, 'notes.md'\n"
      "\xE2\x80\xA2 Check the links twice\n");
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0], (TeamPart{1, "Collect the prices", {}, {"/home/velk/prices.csv"}}));
  EXPECT_EQ((*plan)[1], (TeamPart{2, "Write the summary", {1}, {"/home/velk/out", "/home/velk/notes.md"}}));
  EXPECT_EQ((*plan)[2], (TeamPart{3, "Check the links twice", {}, {}}));
}

TEST(TeamPlan, Refusals) {
  std::string eleven;
  for (int i = 1; i <= 11; ++i) eleven += std::to_string(i) + ". Part number " + std::to_string(i) + "\n";
  // A goal of three characters such as "abc" is too short to be a part, while "aaaa" passes
  // further down. With no part left, the answer is the same as for blank input.
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"\n  \n", "team needs parts, one per line: \"1. <goal> | needs: - | files: <files or folders>\"."},
      {"1. abc", "team needs parts, one per line: \"1. <goal> | needs: - | files: <files or folders>\"."},
      {eleven, "At most 10 parts per team call; group smaller ones."},
      {"1. Write it | files: /etc/passwd", "Part 1: /etc/passwd is outside the sandbox home."},
      {"1. Write it | files: ../x", "Part 1: ../x is outside the sandbox home."},
      {"1. First part\n1. Second part", "Every part needs its own number."},
      {"1. First part | needs: 2\n2. Second part | needs: 1", "The parts need each other in a circle; fix the \"needs\"."},
      {"1. First part | files: out\n2. Second part | files: out/a.txt",
       "Parts 1 and 2 can run at the same time but claim the same files. Give each its own files, or let one need the "
       "other."},
  };
  for (const auto& c : cases) {
    auto plan = parse_plan(c.input);
    // This has to be an ASSERT: error() may be read only when no plan came back.
    ASSERT_FALSE(plan) << c.input;
    EXPECT_EQ(plan.error(), c.error) << c.input;
  }
  // The same claims are fine when one part needs the other, also through a third.
  EXPECT_TRUE(parse_plan("1. First part | files: out\n2. Middle part | needs: 1\n3. Last part | needs: 2 | files: out"));
}

TEST(TeamPlan, NeedsNumbersGoalsAndOrder) {
  struct Case {
    std::string input;
    std::vector<TeamPart> parts;
  } cases[] = {
      {"- 1. Build the parser | needs: - | files: src/parse.py", {{1, "Build the parser", {}, {"/home/velk/src/parse.py"}}}},
      {"Write the docs\nTest all", {{1, "Write the docs", {}, {}}, {2, "Test all", {}, {}}}},
      // A short goal is no part but still counts for the numbers of later lines; its fields are not read.
      {"fix | files: /etc\nWrite the docs", {{2, "Write the docs", {}, {}}}},
      // Only the needs field written last counts; "#" and "+" are read, other words skipped.
      {"1. aaaa\n3. cccc\n2. bbbb | needs: #1, x, 2 | after: +3", {{1, "aaaa", {}, {}}, {3, "cccc", {}, {}}, {2, "bbbb", {3}, {}}}},
      // Needs of the part itself or of no part are dropped.
      {"1. aaaa | needs: 1, 7", {{1, "aaaa", {}, {}}}},
      // A number too large keeps the line's own number.
      {"99999999999. Large number", {{1, "Large number", {}, {}}}},
      {"*-\xE2\x80\xA2 1. Mixed bullets", {{1, "Mixed bullets", {}, {}}}},
      {"1. aaaa | files: web\n2. bbbb | files: webapp", {{1, "aaaa", {}, {"/home/velk/web"}}, {2, "bbbb", {}, {"/home/velk/webapp"}}}},
  };
  for (const auto& c : cases) {
    auto plan = parse_plan(c.input);
    ASSERT_TRUE(plan) << c.input << ": " << plan.error();
    EXPECT_EQ(*plan, c.parts) << c.input;
  }
  // The ellipsis is added after the 600 characters that are kept, not counted among them.
  auto long_goal = parse_plan("1. " + std::string(700, 'g'));
  ASSERT_TRUE(long_goal);
  EXPECT_EQ((*long_goal)[0].goal, std::string(600, 'g') + "…");
  // Ten parts are the most that pass; the eleven above are refused.
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += std::to_string(i) + ". Part number " + std::to_string(i) + "\n";
  EXPECT_TRUE(parse_plan(ten));
  // The overlap names the lower number first, whatever the order of the lines.
  auto clash = parse_plan("2. bbbb | files: web/index.html\n1. aaaa | files: web");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().starts_with("Parts 1 and 2 can run at the same time")) << clash.error();
}

TEST(TeamPlan, TransitiveNeeds) {
  auto plan = *parse_plan("1. aaaa\n2. bbbb | needs: 1\n3. cccc | needs: 2\n4. dddd");
  // Part 3 needs part 1 by way of part 2. The relation runs one way, and a number that is not in
  // the plan, like 9, needs nothing.
  EXPECT_TRUE(needs_transitively(plan, 3, 1));
  EXPECT_TRUE(needs_transitively(plan, 2, 1));
  EXPECT_FALSE(needs_transitively(plan, 1, 3));
  EXPECT_FALSE(needs_transitively(plan, 4, 1));
  EXPECT_FALSE(needs_transitively(plan, 9, 1));
}

TEST(TeamPlan, ReadyPartsFollowTheNeeds) {
  auto plan = *parse_plan("1. Part one\n2. Part two | needs: 1\n3. Part three\n4. Part four | needs: 2, 3");
  // In the second row part 4 stays back because part 2 has not run and part 3 is still working. In
  // the third, a failed need does not count as done, so part 2 is held back and part 4 with it.
  struct Case {
    std::vector<std::string> states;
    std::vector<std::size_t> ready;
  } cases[] = {
      {{"waiting", "waiting", "waiting", "waiting"}, {0, 2}},
      {{"done", "waiting", "working", "waiting"}, {1}},
      {{"failed", "waiting", "done", "waiting"}, {}},
      {{"done", "done", "done", "waiting"}, {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(ready_parts(plan, c.states), c.ready);
}

// A part's wave comes after the waves of its needs, so three independent parts share one wave and
// a chain of three takes three.
TEST(TeamPlan, WavesByNeedsWithoutSharedClaimsInOneWave) {
  using Waves = std::vector<std::vector<std::size_t>>;
  // The parameter type lets each case write its parts as a plain braced list.
  auto waves = [](std::vector<TeamPart> parts) { return plan_waves(parts); };
  EXPECT_EQ(waves({{1, "a", {}, {}}, {2, "b", {}, {}}, {3, "c", {}, {}}}), (Waves{{0, 1, 2}}));
  EXPECT_EQ(waves({{1, "a", {}, {}}, {2, "b", {1}, {}}, {3, "c", {2}, {}}}), (Waves{{0}, {1}, {2}}));
  // An empty plan is no error; it gives no waves.
  EXPECT_EQ(waves({}), Waves{});
  auto shared = waves({{1, "a", {}, {"docs"}}, {2, "b", {}, {"docs"}}});
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "Parts 1 and 2 run at the same time but claim the same files.");
  EXPECT_EQ(waves({{1, "a", {}, {"docs"}}, {2, "b", {1}, {"docs"}}}), (Waves{{0}, {1}}));
  // A claimed folder covers what lies below it, so "src" clashes with "src/a.rs". The next case
  // shows that "src2/a.rs" does not, although it starts with the same letters.
  EXPECT_FALSE(waves({{1, "a", {}, {"src"}}, {2, "b", {}, {"src/a.rs"}}}));
  EXPECT_EQ(waves({{1, "a", {}, {"src"}}, {2, "b", {}, {"src2/a.rs"}}}), (Waves{{0, 1}}));
  // Built by hand, because parse_plan drops a part's need of itself and could not produce this
  // circle.
  auto own = waves({{1, "a", {1}, {}}});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "The parts need each other in a circle; fix the \"needs\".");
}

TEST(TeamPlan, LeadReport) {
  auto plan = *parse_plan("1. Part one | files: a.txt\n2. Part two | needs: 1");
  // The empty second field leaves out the brackets after the state, false turns into "not done",
  // and a part without claims shows a dash for its files.
  std::string text = lead_report(plan, {{"Part one", "m1", "Wrote a.txt.", true}, {"Part two", "", "Not started: a part it needs did not finish.", false}},
                                 {"helper-1: look at a.txt"}, {});
  EXPECT_EQ(text,
            "## Part 1 – Part one [done] (m1)\nFiles: /home/velk/a.txt\nWrote a.txt.\n\n"
            "## Part 2 – Part two [not done]\nFiles: –\nNot started: a part it needs did not finish.\n\n"
            "## Messages to you\nhelper-1: look at a.txt\n\n"
            "Check the reports and the files yourself. Give unfinished or new parts to another team call, or do them "
            "yourself; then finish with your check.");
}

TEST(TeamMailbox, DrainCommandAndMessages) {
  // Messages are printed in name order, each followed by the marker line and then deleted, so a
  // later drain does not deliver them again. A missing folder ends the command quietly with exit
  // code 0.
  EXPECT_EQ(mailbox_command("/home/velk/.velk/teams/t1", "coordinator"),
            "cd '/home/velk/.velk/teams/t1/coordinator' 2>/dev/null || exit 0; for f in $(ls *.msg 2>/dev/null | sort); "
            "do cat \"$f\"; printf '\\n@@MSG@@\\n'; rm -f \"$f\"; done");
  // The three markers cut this into four pieces. One is blank and dropped, the others are trimmed,
  // and a marker in the middle of a line cuts as well.
  EXPECT_EQ(split_messages("a: one\n@@MSG@@\n\n@@MSG@@\n b: two @@MSG@@ c\n"),
            (std::vector<std::string>{"a: one", "b: two", "c"}));
  EXPECT_TRUE(split_messages("").empty());
}

}  // namespace
}  // namespace velk::team
