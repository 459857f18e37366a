/*
 * Pins the prompt sections and part labels as text, because the wording itself is what these
 * functions produce. The limits are tested at both ends, and the switched-off state must give an
 * empty string.
 */
#include "agent/team_texts.hpp"

#include <gtest/gtest.h>

namespace velk::agent {
namespace {

// Only the start, the count, the line format and the end are compared, so the sentences between
// them can change freely. The counts 0 and 50 show both limits, 1 and 8.
TEST(TeamTexts, PromptSectionByHelperCount) {
  EXPECT_EQ(helper_count_text(false, 4), "");
  struct Case {
    std::uint32_t workers;
    std::string_view shown;
  } cases[] = {{0, "Up to 1 helpers"}, {1, "Up to 1 helpers"}, {4, "Up to 4 helpers"}, {8, "Up to 8 helpers"}, {50, "Up to 8 helpers"}};
  for (const auto& c : cases) {
    std::string s = helper_count_text(true, c.workers);
    EXPECT_TRUE(s.starts_with("\n\n# Team\nFor a big job")) << s;
    EXPECT_NE(s.find(c.shown), std::string::npos) << c.workers << ": " << s;
    EXPECT_NE(s.find("\"<n>. <goal> | needs: <numbers or -> | files: <files or folders it may change>\""), std::string::npos);
    EXPECT_TRUE(s.ends_with("Small jobs you do yourself.")) << s;
  }
}

TEST(TeamTexts, HelpersSectionByTheSetting) {
  EXPECT_EQ(helpers_section(0), "");
  const std::string three = helpers_section(3);
  // The whole section is compared here, so a change of wording in helpers_section needs the same
  // change in this text.
  EXPECT_EQ(three,
            "\n\n# Helpers\nFor a big job with independent parts (research several things, compare options, check many "
            "sources), split it: delegate: one part per line. Up to 3 helpers work at the same time with web search, page "
            "text, commands and files of the sandbox (not the desktop) and report back. Small jobs you do yourself.");
  EXPECT_NE(helpers_section(25).find("Up to 10 helpers"), std::string::npos);
}

TEST(TeamTexts, PartLabels) {
  // The numbers 1 and 7 leave a gap, which would expose labels counted by position.
  std::vector<team::TeamPart> parts{{1, "Build the parser", {}, {}}, {7, "Write the docs", {1}, {}}};
  EXPECT_EQ(format_numbered_items(parts), (std::vector<std::string>{"1. Build the parser", "7. Write the docs"}));
  EXPECT_EQ(format_team_parts(parts), (std::vector<std::string>{"Part 1: Build the parser", "Part 7: Write the docs"}));
  EXPECT_TRUE(format_team_parts({}).empty());
}

}  // namespace
}  // namespace velk::agent
