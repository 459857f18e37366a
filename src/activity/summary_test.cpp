/*
 * Runs `summarize` against a fake completer that counts its calls and keeps the last request, so
 * the tests can check both the returned text and what a model would have been sent. `entries`
 * builds the input, and a fresh `Recorder` per case starts the count at zero.
 */
#include "activity/summary.hpp"

#include <gtest/gtest.h>

namespace velk::activity {
namespace {

std::vector<Entry> entries(std::size_t n) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(Entry{"id", static_cast<std::int64_t>(i), "task", "completed", "T" + std::to_string(i), "", "", 0, "pc", {}});
  }
  return out;
}

struct Recorder {
  int calls = 0;
  SummaryRequest last;
  std::expected<std::string, std::string> answer = std::string("  Done.  ");
  // The lambda holds `this`, so the recorder must outlive the completer and stay where it is while
  // that is in use.
  Completer completer() {
    return [this](const SummaryRequest& r) {
      ++calls;
      last = r;
      return answer;
    };
  }
};

TEST(Summary, RequestShapeByEntryCount) {
  struct Case {
    std::size_t n;
    int calls;
    std::size_t lines;
  };
  // 3 and 4 lie on either side of the minimum, and 55 exceeds the cap of 40.
  for (const Case& c : {Case{0, 0, 0}, Case{3, 0, 0}, Case{4, 1, 4}, Case{55, 1, 40}}) {
    Recorder rec;
    auto result = summarize(entries(c.n), i18n::Lang::en, rec.completer());
    EXPECT_EQ(rec.calls, c.calls) << c.n;
    if (c.calls == 0) {
      EXPECT_FALSE(result);
      continue;
    }
    EXPECT_EQ(result, std::optional<std::string>("Done."));
    // There is no final line feed, so 40 lines hold 39 of them.
    EXPECT_EQ(static_cast<std::size_t>(std::count(rec.last.user.begin(), rec.last.user.end(), '\n')) + 1, c.lines);
    EXPECT_FALSE(rec.last.user.ends_with('\n'));
    EXPECT_DOUBLE_EQ(rec.last.temperature, 0.2);
    EXPECT_EQ(rec.last.max_tokens, 200u);
  }
}

TEST(Summary, LineFormatAndPromptLanguage) {
  auto list = entries(4);
  list[0] = Entry{"i", 1, "task", "completed", "Build the site", "", "", 0, "pc", {}};
  EXPECT_TRUE(summary_lines(list).starts_with("- task completed pc: Build the site\n- task completed pc: T1"));
  // The sizes count bytes: each "ä" in the German prompt counts as two in UTF-8.
  EXPECT_EQ(summary_prompt(i18n::Lang::en).size(), 135u);
  EXPECT_EQ(summary_prompt(i18n::Lang::de).size(), 169u);
  EXPECT_EQ(summary_prompt(i18n::Lang::es), summary_prompt(i18n::Lang::en));
  Recorder rec;
  (void)summarize(list, i18n::Lang::de, rec.completer());
  EXPECT_EQ(rec.last.system, summary_prompt(i18n::Lang::de));
}

TEST(Summary, BlankAnswersAndFailuresGiveNull) {
  Recorder blank;
  blank.answer = std::string(" \n\t ");
  EXPECT_FALSE(summarize(entries(5), i18n::Lang::en, blank.completer()));
  Recorder failing;
  failing.answer = std::unexpected(std::string("boom"));
  EXPECT_FALSE(summarize(entries(5), i18n::Lang::en, failing.completer()));
  EXPECT_FALSE(summarize(entries(5), i18n::Lang::en, Completer{}));
}

}  // namespace
}  // namespace velk::activity
