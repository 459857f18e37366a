/*
 * Checks the cleaning and refusal of records, the computation of the next run and the local time
 * texts. Validation tests start from one valid record and change single fields, comparing errors
 * as the user would read them. The next-run tests state now and the expected run as RFC 3339 texts
 * with offsets, turn both into epoch milliseconds and compare those, so two equal clock readings
 * on either side of a clock change stay distinct. The zone is passed in by name, which keeps the
 * results independent of the computer's own zone.
 */
#include "heartbeats/schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "i18n/i18n.hpp"
#include "util/time_text.hpp"
#include "util/time_zone.hpp"

namespace velk::heartbeats {
namespace {

// Epoch milliseconds of an RFC 3339 text.
std::int64_t at(const char* text) {
  auto t = util::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

const date::time_zone* berlin() { return util::find_zone("Europe/Berlin"); }

// A record that validate accepts as it is, so a refusal in a test comes from the field that the
// test changed.
Heartbeat base() {
  Heartbeat h;
  h.name = "News";
  h.prompt = "Read the news.";
  h.schedule = Schedule::interval(60);
  return h;
}

// The language is shared state that one of these tests leaves on Chinese, so it is set back to
// English before each test.
class Validation : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_current_language(i18n::Lang::en); }
};

TEST_F(Validation, CleansFields) {
  Heartbeat h = base();
  // Blanks are trimmed before the cut; the other way round, the two leading spaces would use up
  // two of the 60 characters.
  h.name = "  " + std::string(70, 'n') + "\t";
  h.prompt = "\n  do it  \n";
  // Trimming and filtering leave "abcd", so 116 of the 130 letters fit into the 120 characters.
  h.model = " a;b]c\nd\r" + std::string(130, 'm');
  // The match is case-sensitive: "High" is unknown and becomes empty, while an unknown notify word
  // falls back to "chat".
  h.effort = "High";
  h.notify = "email";
  // The 9 is dropped, the double 1 folded, the rest sorted and the hour padded. One valid day is
  // enough for the schedule to pass.
  h.schedule = Schedule::weekly({4, 1, 1, 9}, "8:05");
  auto v = validate(h);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->name, std::string(60, 'n'));
  EXPECT_EQ(v->prompt, "do it");
  EXPECT_EQ(v->model, "abcd" + std::string(116, 'm'));
  EXPECT_EQ(v->effort, "");
  EXPECT_EQ(v->notify, "chat");
  EXPECT_EQ(v->schedule, Schedule::weekly({1, 4}, "08:05"));
  // validate works on a copy, so h keeps its raw name, model and days, and each pass cleans them
  // again.
  for (const char* effort : {"low", "medium", "high", "xhigh", "ultra"}) {
    h.effort = effort;
    EXPECT_EQ(validate(h)->effort, effort);
  }
  for (const char* notify : {"chat", "brief", "important"}) {
    h.notify = notify;
    EXPECT_EQ(validate(h)->notify, notify);
  }
  // Characters, not bytes.
  h.name = std::string(59, 'x') + "äöü";
  // The name has 62 characters but 65 bytes in UTF-8. The cut keeps 60 characters, which are 61
  // bytes; a cut at 60 bytes would split the "ä".
  EXPECT_EQ(validate(h)->name, std::string(59, 'x') + "ä");
}

TEST_F(Validation, RefusesWithTheUsersText) {
  const std::string schedule_text =
      "The schedule is invalid: pick at least one weekday and a time, or an interval between 1 minute and 4 weeks.";
  struct Case {
    Heartbeat h;
    std::string error;  // empty: accepted
  };
  // Each row gets a fresh base record, so no change leaks into the next row.
  auto with = [](auto change) {
    Heartbeat h = base();
    change(h);
    return h;
  };
  // With both name and prompt empty the name's message wins, as it is checked first. Days {7, 8}
  // are filtered down to none and fail like an empty list. " 8:00" fails because the hour half
  // must be digits only, while "0:0" passes with one digit each. The intervals 1 and 40,320 are
  // the inclusive limits, 0 and 40,321 lie just outside.
  Case cases[] = {
      {with([](Heartbeat& h) { h.name = "   "; }), "The heartbeat needs a name."},
      {with([](Heartbeat& h) { h.prompt = "\n"; }), "Describe what the agent should do on every heartbeat."},
      {with([](Heartbeat& h) { h.name = ""; h.prompt = ""; }), "The heartbeat needs a name."},
      {with([](Heartbeat& h) { h.schedule = Schedule::weekly({7, 8}, "08:00"); }), schedule_text},
      {with([](Heartbeat& h) { h.schedule = Schedule::weekly({}, "08:00"); }), schedule_text},
      {with([](Heartbeat& h) { h.schedule = Schedule::weekly({1}, "24:00"); }), schedule_text},
      {with([](Heartbeat& h) { h.schedule = Schedule::weekly({1}, "12:60"); }), schedule_text},
      {with([](Heartbeat& h) { h.schedule = Schedule::weekly({1}, "08:00:00"); }), schedule_text},
      {with([](Heartbeat& h) { h.schedule = Schedule::weekly({1}, " 8:00"); }), schedule_text},
      {with([](Heartbeat& h) { h.schedule = Schedule::weekly({1}, "0:0"); }), ""},
      {with([](Heartbeat& h) { h.schedule = Schedule::interval(0); }), schedule_text},
      {with([](Heartbeat& h) { h.schedule = Schedule::interval(40'321); }), schedule_text},
      {with([](Heartbeat& h) { h.schedule = Schedule::interval(1); }), ""},
      {with([](Heartbeat& h) { h.schedule = Schedule::interval(40'320); }), ""},
  };
  for (const auto& c : cases) {
    auto v = validate(c.h);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.h.schedule.time << " " << c.h.schedule.minutes << ": " << v.error();
    } else {
      // Must be an ASSERT: error() may only be read when there is no value.
      ASSERT_FALSE(v) << c.error;
      EXPECT_EQ(v.error(), c.error);
    }
  }
  // The message is looked up during the call, so the same kind of mistake gives another text once
  // the language changes.
  i18n::set_current_language(i18n::Lang::de);
  EXPECT_EQ(validate(with([](Heartbeat& h) { h.name = ""; })).error(), "Der Heartbeat braucht einen Namen.");
  i18n::set_current_language(i18n::Lang::zh);
  EXPECT_EQ(validate(with([](Heartbeat& h) { h.prompt = ""; })).error(), "请描述代理每次心跳时要做什么。");
}

// The weekly and interval rules in Berlin, including both daylight-saving changes of 2026 (the
// clocks go forward at 02:00 on 29 March and back at 03:00 on 25 October). "now" is when a run
// starts or a heartbeat is saved; "next" is the next run that start computes.
TEST(NextRun, DaylightSavingTable) {
  // Days count from 0 for Monday to 6 for Sunday; 2026-01-05, used by many rows, is a Monday.
  const std::vector<std::uint8_t> sunday = {6};
  const std::vector<std::uint8_t> every_day = {0, 1, 2, 3, 4, 5, 6};
  // The rows cover both sides of "strictly after now". For the late start in the repeated hour,
  // now is 01:10 UTC but the run's instant was 00:30 UTC, so it moves to the next Sunday although
  // the clock reads only 02:10. The autumn interval shows the same reading, 02:30, one real hour
  // later.
  struct Case {
    const char* what;
    Schedule schedule;
    const char* now;
    const char* next;  // nullptr: none
  } cases[] = {
      {"one minute ahead today", Schedule::weekly({0}, "08:01"), "2026-01-05T08:00:00+01:00", "2026-01-05T08:01:00+01:00"},
      {"exactly now: next week", Schedule::weekly({0}, "08:00"), "2026-01-05T08:00:00+01:00", "2026-01-12T08:00:00+01:00"},
      {"exactly now: next listed day", Schedule::weekly({0, 2}, "08:00"), "2026-01-05T08:00:00+01:00",
       "2026-01-07T08:00:00+01:00"},
      {"passed today, only today listed", Schedule::weekly({0}, "07:00"), "2026-01-05T08:00:00+01:00",
       "2026-01-12T07:00:00+01:00"},
      {"unsorted days", Schedule::weekly({5, 2}, "09:00"), "2026-01-05T08:00:00+01:00", "2026-01-07T09:00:00+01:00"},
      {"no valid day", Schedule::weekly({7, 9}, "09:00"), "2026-01-05T08:00:00+01:00", nullptr},
      {"unparsable time", Schedule::weekly({0}, "9h"), "2026-01-05T08:00:00+01:00", nullptr},
      // Spring: 02:30 does not exist on 29 March; the run moves one hour on, to 03:30 CEST.
      {"skipped time moves an hour on", Schedule::weekly(sunday, "02:30"), "2026-03-28T12:00:00+01:00",
       "2026-03-29T03:30:00+02:00"},
      {"skipped 02:00 becomes 03:00", Schedule::weekly(sunday, "02:00"), "2026-03-28T12:00:00+01:00",
       "2026-03-29T03:00:00+02:00"},
      {"after the moved run: next week", Schedule::weekly(sunday, "02:30"), "2026-03-29T03:30:00+02:00",
       "2026-04-05T02:30:00+02:00"},
      {"daily into the spring night", Schedule::weekly(every_day, "02:30"), "2026-03-28T02:30:00+01:00",
       "2026-03-29T03:30:00+02:00"},
      {"daily out of the spring night", Schedule::weekly(every_day, "02:30"), "2026-03-29T03:30:00+02:00",
       "2026-03-30T02:30:00+02:00"},
      // Autumn: 02:30 happens twice on 25 October; only the first counts.
      {"doubled time takes the first", Schedule::weekly(sunday, "02:30"), "2026-10-24T12:00:00+02:00",
       "2026-10-25T02:30:00+02:00"},
      {"no second run in the repeated hour", Schedule::weekly(sunday, "02:30"), "2026-10-25T02:30:00+02:00",
       "2026-11-01T02:30:00+01:00"},
      {"a late start in the repeated hour", Schedule::weekly(sunday, "02:30"), "2026-10-25T02:10:00+01:00",
       "2026-11-01T02:30:00+01:00"},
      {"daily into the autumn night", Schedule::weekly(every_day, "02:30"), "2026-10-24T02:30:00+02:00",
       "2026-10-25T02:30:00+02:00"},
      {"daily out of the autumn night", Schedule::weekly(every_day, "02:30"), "2026-10-25T02:30:00+02:00",
       "2026-10-26T02:30:00+01:00"},
      // An interval is real time: 90 minutes from 01:30 CET on the spring night reads 04:00 CEST.
      {"interval over the spring change", Schedule::interval(90), "2026-03-29T01:30:00+01:00",
       "2026-03-29T04:00:00+02:00"},
      {"interval over the autumn change", Schedule::interval(60), "2026-10-25T02:30:00+02:00",
       "2026-10-25T02:30:00+01:00"},
      {"interval 0 counts as 1", Schedule::interval(0), "2026-01-05T08:00:00+01:00", "2026-01-05T08:01:00+01:00"},
  };
  for (const auto& c : cases) {
    auto next = next_run(c.schedule, at(c.now), berlin());
    if (c.next == nullptr) {
      EXPECT_FALSE(next) << c.what;
    } else {
      ASSERT_TRUE(next) << c.what;
      // On a mismatch the computed run is printed as local time, since epoch milliseconds are hard
      // to compare by eye.
      EXPECT_EQ(*next, at(c.next)) << c.what << ": got " << rfc3339_local(*next, berlin());
    }
  }
}

TEST(NextRun, WeeklyRunsOncePerListedDayAcrossAYearOfChanges) {
  // Starting each run at its own next run, a daily 02:30 schedule gets exactly one run per
  // calendar day for a whole year, whatever the clock does at night.
  const auto* zone = berlin();
  const Schedule daily = Schedule::weekly({0, 1, 2, 3, 4, 5, 6}, "02:30");
  // Starts at local midnight, so the first run falls on the same day at 02:30.
  std::int64_t now = at("2026-01-01T00:00:00+01:00");
  std::vector<std::string> days;
  for (int i = 0; i < 365; ++i) {
    auto next = next_run(daily, now, zone);
    ASSERT_TRUE(next);
    ASSERT_GT(*next, now);
    // The first ten characters are the local date, whose fixed width makes text order equal date
    // order.
    days.push_back(rfc3339_local(*next, zone).substr(0, 10));
    now = *next;
  }
  EXPECT_EQ(days.front(), "2026-01-01");
  EXPECT_EQ(days.back(), "2026-12-31");
  // 365 strictly rising dates from 1 January to 31 December fill a 365-day year, so no day is
  // missing or doubled.
  for (std::size_t i = 1; i < days.size(); ++i) ASSERT_LT(days[i - 1], days[i]) << "a day twice: " << days[i];
}

TEST(LocalTimes, Texts) {
  // Berlin's spring change is at 01:00 UTC, so 01:30 UTC already reads 03:30 with the summer
  // offset.
  EXPECT_EQ(rfc3339_local(at("2026-03-29T01:30:00Z"), berlin()), "2026-03-29T03:30:00+02:00");
  EXPECT_EQ(rfc3339_local(at("2026-01-05T07:00:00.250Z"), berlin()), "2026-01-05T08:00:00.250+01:00");
  // A negative offset with a half hour shows that the sign appears once and the minutes stay
  // positive.
  EXPECT_EQ(rfc3339_local(at("2026-01-05T07:00:00Z"), util::find_zone("America/St_Johns")),
            "2026-01-05T03:30:00-03:30");
  EXPECT_EQ(local_day_time(at("2026-01-05T07:00:00Z"), berlin()), "Monday, 2026-01-05 08:00");
  // 1,439, the last minute of a day. Below, an empty hour and a three-digit hour are refused.
  EXPECT_EQ(parse_time_of_day("23:59"), 23 * 60 + 59);
  EXPECT_FALSE(parse_time_of_day(":5"));
  EXPECT_FALSE(parse_time_of_day("123:00"));
}

}  // namespace
}  // namespace velk::heartbeats
