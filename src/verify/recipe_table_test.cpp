/*
 * Checks the cutting of table lines, the building of recipes from ready-made rows, and the timeout
 * parser, each without the others' output as input.
 */
#include "verify/recipe_table.hpp"

#include <gtest/gtest.h>

namespace velk::verify {
namespace {

// The cases cover a missing closing bar, escaped bars, bars with nothing between them, and lines
// that are not rows. "||" gives one empty cell, because the final bar is cut off first.
TEST(TableRows, CutsCells) {
  struct Case {
    std::string line;
    std::vector<Row> rows;
  };
  std::vector<Case> cases = {
      {"| build | `npm run build` | 120s |", {{"build", "npm run build", "120s"}}},
      {"| build | `npm run build` | 120s", {{"build", "npm run build", "120s"}}},
      {"| a\\|b | c\\d |", {{"a|b", "c\\d"}}},
      {"| x \\|", {{"x |"}}},  // an escaped final bar stays part of the cell
      {"|", {{""}}},
      {"||", {{""}}},
      {"not a row\n\n  | r |  ", {{"r"}}},
      {"| ` spaced ` |", {{"spaced"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(table_rows(c.line), c.rows) << c.line;
}

// The short row {"n/a"} still becomes a recipe, with an empty command and timeout 0, since
// dropping unusable recipes is not this step's work.
TEST(RecipeFromRow, BuildsRecipes) {
  std::vector<Row> rows = {
      {"---", ":--:", " - "},
      {"build", "npm run build", "120s"},
      {"n/a"},
      {"", "", ""},
  };
  RecipeColumns cols;
  cols.name = 0;
  cols.run = 1;
  cols.timeout = 2;
  cols.url = 7;  // beyond every row
  auto recipes = recipe_from_row(rows, cols);
  ASSERT_EQ(recipes.size(), 2u);  // the separator row and the all-empty row are skipped
  EXPECT_EQ(recipes[0], (Recipe{"build", "npm run build", "", "", "", 120}));
  EXPECT_EQ(recipes[1], (Recipe{"n/a", "", "", "", "", 0}));
}

// 4294967295 is the largest 32-bit value and must survive, while 5000000000 overflows to 0. "ss"
// loses every "s" and ends up empty.
TEST(RecipeFromRow, Timeouts) {
  std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"120s", 120}, {"90 s", 90}, {"+30", 30}, {"2m", 0}, {"-5", 0}, {"5000000000", 0},
      {"4294967295", 4294967295u}, {"", 0}, {"ss", 0}, {"+", 0}, {"++3", 0}, {"1 2", 0}};
  for (const auto& [cell, value] : cases) EXPECT_EQ(parse_timeout(cell), value) << cell;
}

}  // namespace
}  // namespace velk::verify
