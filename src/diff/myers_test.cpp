/*
 * Holds diff scripts to two demands: they must rebuild both inputs exactly, and they must keep as
 * many equal elements as possible. check_script replays a script and returns its equal count,
 * which the character tests compare with lcs_by_table, a slow but simple reference. The test with
 * a tiny budget drops the second demand and keeps the first.
 */
#include "diff/myers.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velk::diff {
namespace {

// Longest common subsequence by the textbook table, to check minimality on small inputs.
std::size_t lcs_by_table(std::u32string_view a, std::u32string_view b) {
  // t[i][j] is the length for the first i elements of a and the first j of b; row 0 and column 0
  // stay 0 for the empty prefixes, so the loops can start at 1.
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

// Rebuilds both sides from the script and counts its equal elements.
std::size_t check_script(std::u32string_view a, std::u32string_view b, const std::vector<Run>& runs) {
  std::u32string old_side, new_side;
  // ai and bi are the next elements not yet covered; a run that starts elsewhere on a side it uses
  // shows a gap or an overlap.
  std::size_t equal = 0, ai = 0, bi = 0;
  for (const Run& r : runs) {
    EXPECT_GT(r.count, 0u);
    if (r.op != Op::insert) {
      EXPECT_EQ(r.old_start, ai);
      old_side += a.substr(r.old_start, r.count);
      ai += r.count;
    }
    if (r.op != Op::remove) {
      EXPECT_EQ(r.new_start, bi);
      new_side += b.substr(r.new_start, r.count);
      bi += r.count;
    }
    if (r.op == Op::equal) {
      EXPECT_EQ(a.substr(r.old_start, r.count), b.substr(r.new_start, r.count));
      equal += r.count;
    }
  }
  EXPECT_EQ(old_side, a);
  EXPECT_EQ(new_side, b);
  return equal;
}

TEST(Myers, SmallCases) {
  struct Case {
    std::u32string a, b;
    std::vector<diff::Run> runs;
  };
  std::vector<Case> cases = {
      {U"", U"", {}},
      {U"abc", U"abc", {{Op::equal, 0, 0, 3}}},
      {U"", U"xy", {{Op::insert, 0, 0, 2}}},
      {U"xy", U"", {{Op::remove, 0, 0, 2}}},
      {U"abcd", U"abxd", {{Op::equal, 0, 0, 2}, {Op::remove, 2, 2, 1}, {Op::insert, 3, 2, 1}, {Op::equal, 3, 3, 1}}},
      {U"ab", U"ba", {}},  // two minimal scripts exist: checked by length below
  };
  for (const auto& c : cases) {
    auto runs = diff_chars(c.a, c.b);
    std::size_t equal = check_script(c.a, c.b, runs);
    EXPECT_EQ(equal, lcs_by_table(c.a, c.b));
    // An empty expected list means "any minimal script", except for equal texts: there "" against
    // "" really must give no runs.
    if (!c.runs.empty() || c.a == c.b) {
      EXPECT_EQ(runs, c.runs);
    }
  }
}

TEST(Myers, RandomInputsGiveMinimalScripts) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    // Every third round draws from two letters instead of five, which gives many repeated elements
    // and so many competing scripts.
    std::uniform_int_distribution<int> len(0, 40), letter(0, round % 3 == 0 ? 1 : 4);
    std::u32string a, b;
    for (int i = len(rng); i > 0; --i) a += static_cast<char32_t>(U'a' + letter(rng));
    for (int i = len(rng); i > 0; --i) b += static_cast<char32_t>(U'a' + letter(rng));
    auto runs = diff_chars(a, b);
    std::size_t lcs = lcs_by_table(a, b);
    ASSERT_EQ(check_script(a, b, runs), lcs) << std::string(a.begin(), a.end()) << " / " << std::string(b.begin(), b.end());
    EXPECT_EQ(lcs_length(a, b), lcs);
    // A common element counts once in each length, hence the factor 2: "abcd" and "abxd" share 3,
    // so 4 + 4 - 6 = 2.
    std::size_t distance = a.size() + b.size() - 2 * lcs;
    EXPECT_EQ(bounded_distance(a, b, distance), distance);
    // At distance 0 the subtraction below would wrap around to the largest size.
    if (distance > 0) {
      EXPECT_EQ(bounded_distance(a, b, distance - 1), std::nullopt);
    }
  }
}

TEST(Myers, LinesCompareWholeLines) {
  std::vector<std::string_view> a = {"one\n", "two\n", "three"};
  std::vector<std::string_view> b = {"one\n", "two\n", "three\n"};
  auto runs = diff_lines(a, b);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (diff::Run{Op::equal, 0, 0, 2}));
  EXPECT_EQ(runs[1], (diff::Run{Op::remove, 2, 2, 1}));
  EXPECT_EQ(runs[2], (diff::Run{Op::insert, 3, 2, 1}));
}

TEST(Myers, SpentBudgetStillGivesAValidScript) {
  std::u32string a, b;
  for (int i = 0; i < 300; ++i) {
    a += static_cast<char32_t>(U'a' + (i * 7) % 13);
    b += static_cast<char32_t>(U'a' + (i * 5) % 11);
  }
  auto runs = diff_chars(a, b, 50);
  // The equal count is ignored, since a script cut short by its budget need not be minimal.
  check_script(a, b, runs);
  EXPECT_GE(runs.size(), 1u);
}

}  // namespace
}  // namespace velk::diff
