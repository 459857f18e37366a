#include "helpers/tables.hpp"

#include <gtest/gtest.h>

namespace velk::helpers {
namespace {

using verify::Row;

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
  for (const auto& c : cases) EXPECT_EQ(verify::table_rows(c.line), c.rows) << c.line;
}

TEST(RecipeFromRow, BuildsRecipes) {
  std::vector<Row> rows = {
      {"---", ":--:", " - "},
      {"build", "npm run build", "120s"},
      {"n/a"},
      {"", "", ""},
  };
  verify::RecipeColumns cols;
  cols.name = 0;
  cols.run = 1;
  cols.timeout = 2;
  cols.url = 7;  // beyond every row
  auto recipes = verify::recipe_from_row(rows, cols);
  ASSERT_EQ(recipes.size(), 2u);  // the separator row and the all-empty row are skipped
  EXPECT_EQ(recipes[0], (verify::Recipe{"build", "npm run build", "", "", "", 120}));
  EXPECT_EQ(recipes[1], (verify::Recipe{"n/a", "", "", "", "", 0}));
}

TEST(RecipeFromRow, Timeouts) {
  std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"120s", 120}, {"90 s", 90}, {"+30", 30}, {"2m", 0}, {"-5", 0}, {"5000000000", 0},
      {"4294967295", 4294967295u}, {"", 0}, {"ss", 0}, {"+", 0}, {"++3", 0}, {"1 2", 0}};
  for (const auto& [cell, value] : cases) EXPECT_EQ(verify::parse_timeout(cell), value) << cell;
}

TEST(FieldSplitters, PipeCommaAndNumbers) {
  EXPECT_EQ(agent::pipe_fields(" to@x | subject || body "),
            (std::vector<std::string_view>{"to@x", "subject", "", "body"}));
  EXPECT_EQ(settings::comma_items("a,,b"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(settings::comma_items(" a "), (std::vector<std::string_view>{" a "}));

  std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      {"3\t1", {3, 1}},
      {"3 x", {3, 0}},
      {"+7 -8 99999999999999999999 -9223372036854775808", {7, -8, 0, INT64_MIN}},
      {"+-5 1.5 ", {0, 0}},
      {"", {}},
  };
  for (const auto& [text, nums] : cases) EXPECT_EQ(code::git::numbers(text), nums) << text;
}

TEST(GroupTexts, TrimmedFirstGroups) {
  auto out = ollama_library::group_texts(R"(<span x-test-size> 7b </span><span x-test-size>70b</span>)",
                                         R"(<span x-test-size>([^<]*)</span>)");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<std::string>{"7b", "70b"}));
  EXPECT_FALSE(ollama_library::group_texts("x", "(").has_value());
}

}  // namespace
}  // namespace velk::helpers
