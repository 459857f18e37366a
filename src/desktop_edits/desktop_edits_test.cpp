// The edit log: counting, merging, the recent inputs per window and the edit keys.
#include <gtest/gtest.h>

#include "desktop_edits/desktop_edits.hpp"

namespace velk::desktop_edits {
namespace {

// Two edits in window 7 become one entry with count 2 under the later title. With window 8 in
// between, nothing is merged, yet the total is still 3.
TEST(EditLog, ConsecutiveEditsOfOneWindowAddUp) {
  DesktopEditLog log;
  record(log, 7, "a.odt", "writer", "keys ctrl+b", 1, 1000);
  record(log, 7, "a.odt - changed", "writer", "keys ctrl+i", 1, 1001);
  ASSERT_EQ(log.pending.size(), 1u);
  EXPECT_EQ(log.pending[0].count, 2);
  EXPECT_EQ(log.pending[0].title, "a.odt - changed");

  DesktopEditLog three;
  record(three, 7, "a", "writer", "n", 1, 1000);
  record(three, 8, "b", "writer", "n", 1, 1000);
  record(three, 7, "a", "writer", "n", 1, 1000);
  EXPECT_EQ(three.pending.size(), 3u) << "another window in between starts a new entry";
  EXPECT_EQ(pending_total(three), 3);
}

// Three ways to leave pending empty: a kind that is not counted, a count of 0, and window 0. The
// first two still leave a note.
TEST(EditLog, UncountedKindsAndZeroCountsOnlyKeepTheNote) {
  DesktopEditLog log;
  record(log, 5, "Terminal", "terminal", "pasted", 1, 10);
  record(log, 6, "Doc", "writer", "typed", 0, 10);
  record(log, 0, "none", "writer", "typed", 1, 10);
  EXPECT_TRUE(log.pending.empty());
  ASSERT_EQ(log.recent.size(), 2u) << "window 0 records nothing at all";
  EXPECT_EQ(log.recent[0].window, 6u) << "most recent first";
  EXPECT_EQ(log.recent[1].entries[0].second, "pasted");
}

// The writer entry must survive, as the Return clears by window id. Its own count is 0, so it adds
// no new pending entry.
TEST(EditLog, ReturnInTheBrowserDropsItsPendingEdits) {
  DesktopEditLog log;
  record(log, 9, "Page", "browser", "keys ctrl+v", 1, 10);
  record(log, 4, "Doc", "writer", "keys ctrl+v", 1, 10);
  record(log, 9, "Page", "browser", "keys Return", 0, 11);
  ASSERT_EQ(log.pending.size(), 1u);
  EXPECT_EQ(log.pending[0].window, 4u);
  EXPECT_EQ(log.recent[0].entries.back().second, "keys Return") << "the note is still recorded";
}

TEST(EditLog, RecentInputsAgeOutAndStayBounded) {
  DesktopEditLog log;
  // Thirteen windows against a limit of twelve: window 1 is dropped, so window 2 is now last.
  for (std::uint64_t w = 1; w <= 13; ++w) record(log, w, "w", "editor", "n", 0, 100);
  ASSERT_EQ(log.recent.size(), 12u);
  EXPECT_EQ(log.recent.back().window, 2u) << "the least recently used window went";
  // Window 3 already holds the note "n", so nine more make ten. The limit of eight drops "n" and
  // "note 0".
  for (int i = 0; i < 9; ++i) record(log, 3, "w", "editor", "note " + std::to_string(i), 0, 100);
  EXPECT_EQ(log.recent[0].entries.size(), 8u);
  EXPECT_EQ(log.recent[0].entries.front().second, "note 1") << "the two oldest notes of window 3 went";

  DesktopEditLog aged;
  record(aged, 1, "w", "editor", "old", 0, 100);
  // The time passed in is the only clock, so both sides of the limit are tested without waiting.
  record(aged, 2, "v", "editor", "x", 0, 100 + 7199);
  EXPECT_EQ(aged.recent.size(), 2u) << "7199 s is still recent";
  // At 7300 the note from 100 is exactly 7200 s old and goes, while window 2, last used at 7299,
  // stays.
  record(aged, 1, "w", "editor", "new", 0, 100 + 7200);
  ASSERT_EQ(aged.recent[0].entries.size(), 1u) << "7200 s later the window starts anew";
  EXPECT_EQ(aged.recent[0].entries[0].second, "new");

  DesktopEditLog longnote;
  // The note is plain ASCII, so its 120 characters are also 120 bytes.
  record(longnote, 1, "w", "editor", std::string(150, 'x'), 0, 1);
  EXPECT_EQ(longnote.recent[0].entries[0].second.size(), 120u);
}

// Three different windows, so nothing merges and the reversal is visible. A second take on the
// emptied log gives an empty list, not the old entries again.
TEST(EditLog, TakePendingReturnsNewestFirstAndEmpties) {
  DesktopEditLog log;
  record(log, 1, "A", "editor", "n", 1, 1);
  record(log, 2, "B", "editor", "n", 1, 1);
  record(log, 3, "C", "editor", "n", 1, 1);
  auto taken = take_pending(log);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].title, "C");
  EXPECT_EQ(taken[2].title, "A");
  EXPECT_TRUE(log.pending.empty());
  EXPECT_TRUE(take_pending(log).empty());
}

// Names are matched without regard to case, hence "BackSpace" and "shift+F12". The editor case
// counts only Return and BackSpace. The terminal case reaches 3 although record would not count
// that kind: the key count and the kind filter are separate steps.
TEST(EditLog, EditKeysByKind) {
  struct Case {
    const char* kind;
    std::vector<std::string> combos;
    std::uint32_t want;
  };
  for (const auto& c : std::vector<Case>{
           {"writer", {"ctrl+l"}, 1},
           {"browser", {"ctrl+l"}, 0},
           {"mail", {"Tab"}, 1},
           {"calc", {"Tab"}, 0},
           {"editor", {"Return", "BackSpace", "ctrl+z", "ctrl+s", "ctrl+a", "Up"}, 2},
           {"terminal", {"ctrl+7", "ctrl+shift+v", "shift+F12", "ctrl+77"}, 3},
       }) {
    EXPECT_EQ(count_edit_keys(c.kind, c.combos), c.want) << c.kind << " " << c.combos[0];
  }
}

}  // namespace
}  // namespace velk::desktop_edits
