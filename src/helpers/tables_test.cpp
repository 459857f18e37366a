/*
 * Checks that fields, numbers and groups keep their positions, including empty and invalid ones.
 * The group test compiles a real pattern, so it also exercises Regex from compile to find_all.
 */
#include "helpers/tables.hpp"
#include "helpers/regex.hpp"

#include <gtest/gtest.h>

namespace velk::helpers {
namespace {

TEST(FieldSplitters, PipeCommaAndNumbers) {
  EXPECT_EQ(agent::pipe_fields(" to@x | subject || body "),
            (std::vector<std::string_view>{"to@x", "subject", "", "body"}));
  EXPECT_EQ(settings::comma_items("a,,b"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(settings::comma_items(" a "), (std::vector<std::string_view>{" a "}));

  // The long run of nines overflows and gives 0, while the smallest 64-bit value still fits. "+-5"
  // is refused although "-5" alone would parse.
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
  auto pattern = Regex::compile(R"(<span x-test-size>([^<]*)</span>)");
  ASSERT_TRUE(pattern.has_value());
  // The first group captures " 7b " with its blanks, so the expected "7b" shows the trimming.
  auto out = ollama_library::group_texts(R"(<span x-test-size> 7b </span><span x-test-size>70b</span>)", *pattern);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<std::string>{"7b", "70b"}));
  // No match is a success with an empty list, not an error.
  EXPECT_EQ(ollama_library::group_texts("no badge here", *pattern).value(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velk::helpers
