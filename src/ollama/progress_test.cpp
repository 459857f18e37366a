/*
 * Checks the rounding and size texts first, then the life of a setup: begin_setup hands out a
 * ticket, update_progress and set_phase change the record, and finish_setup closes it with that
 * ticket. The setup tests read the outcome back through progress_snapshot and the recorded events.
 * They cover a refused second begin, the three endings, two begins racing each other and a setup
 * that is taken over after going quiet.
 */
#include "ollama/progress.hpp"
#include "i18n/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "ollama/setup.hpp"
#include "ollama/test_support.hpp"

namespace velk::ollama {
namespace {

using testing::LocalFixture;

TEST(LocalProgress, PercentAndSizeTextsFollowTheirRules) {
  // size_text reads the current interface language, so the expected decimal points hold only once
  // English is set.
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_EQ(percent_of(0, 0), 0);
  EXPECT_DOUBLE_EQ(percent_of(1234, 10000), 12.3);
  EXPECT_DOUBLE_EQ(percent_of(250, 400), 62.5);
  // 1 of 3 is 333.33 thousandths, rounded to 333 and so 33.3; 2 of 3 is 666.67, rounded up to 667
  // and so 66.7.
  EXPECT_DOUBLE_EQ(percent_of(1, 3), 33.3);
  EXPECT_DOUBLE_EQ(percent_of(2, 3), 66.7);
  EXPECT_DOUBLE_EQ(percent_of(3, 2), 150) << "not clamped";

  struct Case {
    std::uint64_t bytes;
    const char* want;
  };
  // The second and third sizes sit on either side of the 1 GiB limit, where the unit changes.
  const Case sizes[] = {{5'242'880, "5 MB"},        {1'073'741'823, "1024 MB"}, {1'073'741'824, "1.00 GB"},
                        {1'610'612'736, "1.50 GB"}, {0, "0 MB"}};
  for (const auto& c : sizes) EXPECT_EQ(size_text(c.bytes), c.want) << c.bytes;
  EXPECT_EQ(progress_text(536'870'912, 1'610'612'736), "512 MB / 1.50 GB (33 %)");
  EXPECT_EQ(progress_text(5'242'880, 0), "5 MB");
}

// The user watches the download: its sizes take the interface language's decimal mark.
TEST(LocalProgress, SizesFollowTheInterfaceLanguage) {
  // The loop leaves the last language of the table set, so the previous one is kept here and put
  // back for whatever test runs next.
  const i18n::Lang before = i18n::current_language();
  struct Case {
    i18n::Lang lang;
    const char* want;
  };
  // Only the GB side has decimals, so it alone shows the mark; the percent is 33.33 printed
  // without decimals.
  const Case cases[] = {{i18n::Lang::de, "512 MB / 1,50 GB (33 %)"}, {i18n::Lang::fr, "512 MB / 1,50 GB (33 %)"},
                        {i18n::Lang::es, "512 MB / 1,50 GB (33 %)"}, {i18n::Lang::it, "512 MB / 1,50 GB (33 %)"},
                        {i18n::Lang::en, "512 MB / 1.50 GB (33 %)"}, {i18n::Lang::zh, "512 MB / 1.50 GB (33 %)"}};
  for (const auto& c : cases) {
    i18n::set_current_language(c.lang);
    EXPECT_EQ(progress_text(536'870'912, 1'610'612'736), c.want) << i18n::code(c.lang);
  }
  i18n::set_current_language(before);
}

TEST(LocalProgress, TheRecordIsWrittenInItsKeyOrderWithNullForAnUnfinitePercent) {
  LocalSetupProgress p;
  p.phase = "pull";
  p.percent = std::numeric_limits<double>::quiet_NaN();
  auto value = serialize_pull_progress(p);
  std::vector<std::string> keys;
  // An ordered JSON object iterates in insertion order, so the keys come out in the order in which
  // fields() visits the members. Reordering those calls breaks this check.
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "phase", "message", "model", "completed", "total", "percent",
                                            "error"}));
  EXPECT_TRUE(value["percent"].is_null());
  EXPECT_TRUE(value["error"].is_null());
  p.percent = 12.5;
  p.error = "x";
  EXPECT_EQ(serialize_pull_progress(p)["percent"], 12.5);
  EXPECT_EQ(serialize_pull_progress(p)["error"], "x");
}

class LocalSetup : public LocalFixture {};

TEST_F(LocalSetup, OneSetupAtATimeEndingDoneCancelledOrError) {
  // The ticket is kept because finish_setup needs it to show which setup is ending.
  auto first = begin_setup(*local, "qwen3:8b");
  ASSERT_TRUE(first);
  auto second = begin_setup(*local, "other");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "An installation is already running.");
  EXPECT_EQ(progress_snapshot(*local).model, "qwen3:8b") << "a refused begin changes nothing";

  auto seen = events_seen();
  ASSERT_EQ(seen.size(), 1u) << "no event for the refused begin";
  EXPECT_EQ(seen[0]["phase"], "start");
  EXPECT_EQ(seen[0]["message"], "Preparing …");
  EXPECT_EQ(seen[0]["active"], true);

  // An empty result means success: the counts become 1 of 1 and the percent 100, although nothing
  // was counted in this run.
  finish_setup(*local, *first, {}, "all good");
  auto done = progress_snapshot(*local);
  EXPECT_EQ(done.phase, "done");
  EXPECT_FALSE(done.active);
  EXPECT_EQ(done.completed, 1u);
  EXPECT_EQ(done.total, 1u);
  EXPECT_EQ(done.percent, 100);
  EXPECT_EQ(events_seen().back()["message"], "all good");

  // Cancel requested: any failure ends as "cancelled"; the next begin clears the request.
  auto third = begin_setup(*local, "m");
  ASSERT_TRUE(third);
  // The callback sets only the two counts, yet the percent read next is 12.3, so update_progress
  // works it out from them.
  update_progress(*local, [](LocalSetupProgress& p) {
    p.completed = 1234;
    p.total = 10000;
  });
  EXPECT_DOUBLE_EQ(progress_snapshot(*local).percent, 12.3);
  request_cancel(*local);
  EXPECT_TRUE(cancel_token(*local).stop_requested());
  EXPECT_EQ(check_cancelled(*local).error(), "Cancelled.");
  // The cancel request outranks the failure text: "network down" appears nowhere and the error
  // stays empty, so a cancelled setup does not look like a broken one.
  finish_setup(*local, *third, std::unexpected(std::string("network down")), "unused");
  auto cancelled = progress_snapshot(*local);
  EXPECT_EQ(cancelled.phase, "cancelled");
  EXPECT_EQ(cancelled.message, "Cancelled.");
  EXPECT_FALSE(cancelled.error);
  EXPECT_EQ(cancelled.completed, 1234u) << "the counts stay";

  auto fourth = begin_setup(*local, "");
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(cancel_requested(*local));
  EXPECT_FALSE(cancel_token(*local).stop_requested());
  // With no cancel pending, the failure text ends up in both the message and the error.
  set_phase(*local, "download", "Downloading Ollama …");
  finish_setup(*local, *fourth, std::unexpected(std::string("Download failed: x")), "unused");
  auto failed = progress_snapshot(*local);
  EXPECT_EQ(failed.phase, "error");
  EXPECT_EQ(failed.message, "Download failed: x");
  EXPECT_EQ(failed.error, "Download failed: x");
}

TEST_F(LocalSetup, OfTwoBeginsAtOnceExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    // std::launch::async forces real threads, since a deferred call would run inside get() and the
    // two begins could not overlap.
    auto a = std::async(std::launch::async, [&] { return begin_setup(*local, "a").has_value(); });
    auto b = std::async(std::launch::async, [&] { return begin_setup(*local, "b").has_value(); });
    int wins = int(a.get()) + int(b.get());
    ASSERT_EQ(wins, 1) << "round " << round;
    // Both lambdas drop their ticket, so one is rebuilt from the current generation. Without this
    // finish the next round would find a setup still running and count no winner.
    SetupTicket current{local->shared->generation};
    finish_setup(*local, current, {}, "ok");
  }
}

TEST_F(LocalSetup, AnAbandonedSetupIsReplacedAndItsLateFinishIgnored) {
  Options o = local->options();
  // The pause below is twice this limit, while the second begin comes right after the first and so
  // still counts as fresh.
  o.timing.setup_abandoned = std::chrono::milliseconds(30);
  local->set_options(o);
  auto stuck = begin_setup(*local, "old");
  ASSERT_TRUE(stuck);
  EXPECT_FALSE(begin_setup(*local, "new")) << "still fresh";
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  auto fresh = begin_setup(*local, "new");
  ASSERT_TRUE(fresh) << "nothing happened for longer than the limit";
  // This ticket belongs to the replaced setup, so finishing with it must leave the new record
  // alone.
  finish_setup(*local, *stuck, std::unexpected(std::string("late")), "");
  EXPECT_TRUE(progress_snapshot(*local).active) << "the old flow's finish does not end the new setup";
  EXPECT_EQ(progress_snapshot(*local).model, "new");
  finish_setup(*local, *fresh, {}, "ok");
  EXPECT_EQ(progress_snapshot(*local).phase, "done");
}

}  // namespace
}  // namespace velk::ollama
