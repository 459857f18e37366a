/*
 * Checks the splitting of package lists, the text listing and the filter by use. The last two are
 * compared with the table itself, so new rows are covered without editing the tests.
 */
#include "util/outside_programs.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace velk::util {
namespace {

TEST(OutsidePrograms, PackagesAreSplitOnBlanks) {
  struct Case {
    std::string_view packages;
    std::vector<std::string> want;
  };
  // Covers an empty list, one package, two packages, and stray blanks that must not produce empty
  // names.
  for (const auto& c : {Case{"", {}}, Case{"tar", {"tar"}}, Case{"tesseract-ocr tesseract-ocr-deu", {"tesseract-ocr", "tesseract-ocr-deu"}},
                        Case{" a  b ", {"a", "b"}}}) {
    EXPECT_EQ(packages_of(OutsideProgram{"x", c.packages, ProgramUse::host}), c.want) << c.packages;
  }
}

// The set-up check reads this text from the program: every row once, three tab-separated fields,
// and a package to name for each.
TEST(OutsidePrograms, TheListingHoldsEveryRow) {
  std::istringstream text(outside_programs_text());
  std::string line;
  std::size_t row = 0;
  const auto rows = outside_programs();
  while (std::getline(text, line)) {
    // Stops before the index below would run past the table if the text had extra lines.
    ASSERT_LT(row, rows.size()) << line;
    const auto& p = rows[row++];
    EXPECT_EQ(line, std::string(p.name) + "\t" + std::string(p.packages) + "\t" + std::string(use_name(p.use)));
    EXPECT_FALSE(packages_of(p).empty()) << p.name;
    EXPECT_NE(use_name(p.use), "unknown") << p.name;
  }
  // Catches a listing that ends too early, which the loop alone would accept.
  EXPECT_EQ(row, rows.size());
}

TEST(OutsidePrograms, OneUseKeepsTheTableOrder) {
  const auto desktop = programs_for(ProgramUse::desktop_tool);
  ASSERT_FALSE(desktop.empty());
  std::size_t at = 0;
  for (const auto& p : outside_programs()) {
    if (p.use != ProgramUse::desktop_tool) continue;
    // The filtered rows are matched against the table in step, so a missing, extra or reordered
    // row shows here or in the final count.
    ASSERT_LT(at, desktop.size());
    EXPECT_EQ(desktop[at++].name, p.name);
  }
  EXPECT_EQ(at, desktop.size());
}

}  // namespace
}  // namespace velk::util
