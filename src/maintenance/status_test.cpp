/*
 * Exercises the upkeep's status file and the rules built on it, against a temporary vault that
 * each test gets fresh. The fixture writes the status file as raw text or fills section folders
 * with numbered notes, and the tests then read the result back through the public functions. The
 * due rule is driven by one fixed `now`, so each last run is placed relative to it. The later
 * steps of that test build on notes and files left by the earlier ones.
 */
#include "maintenance/status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/files.hpp"
#include "util/test_tempdir.hpp"
#include "util/time_text.hpp"

namespace velk::maintenance {
namespace {
namespace fs = std::filesystem;
using util::testing::TempDir;

struct StatusTest : ::testing::Test {
  TempDir tmp;
  const fs::path& vault() const { return tmp.path(); }
  void state_file(const std::string& text) { ASSERT_TRUE(memory::write_file(vault() / kStateFileName, text)); }
  // The files are named "0.md" up to n-1, so a second call for the same section reuses names: 6
  // and then 7 leaves 7 files, not 13.
  void notes(const char* section, int n) {
    fs::create_directories(vault() / section);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(memory::write_file(vault() / section / (std::to_string(i) + ".md"), "x"));
  }
};

TEST_F(StatusTest, StateFileRoundTripAndForm) {
  UpkeepReport r;
  r.finished = "2025-03-07T14:05:09+00:00";
  r.model = "m";
  r.merged = 2;
  r.backup = ".velk-backup/2025-03-07 150509";
  // `last_run` and the report's `finished` are separate fields; here they hold the same time.
  StateFile s{r.finished, r};
  ASSERT_TRUE(save_state(vault(), s));
  StateFile back = load_state(vault());
  EXPECT_EQ(back.last_run, s.last_run);
  EXPECT_EQ(back.report, s.report);
  std::string text = upkeep_state_to_json(s);
  EXPECT_NE(text.find("\n  \"last_run\": \"2025-03-07T14:05:09+00:00\",\n  \"report\": {\n    \"finished\""),
            std::string::npos)
      << text;
  // An empty list is written as [] instead of being left out.
  EXPECT_NE(text.find("\"created\": []"), std::string::npos);
  EXPECT_EQ(upkeep_state_to_json(StateFile{}), "{\n  \"last_run\": null,\n  \"report\": null\n}");
}

TEST_F(StatusTest, ReadingRules) {
  struct Case {
    std::string text;
    bool has_report;
  } cases[] = {
      {"", false},
      {"[\"2025\", [", false},
      {R"({"last_run": "x", "report": {"merged": "2"}})", false},
      {R"({"last_run": "x", "report": {"merged": 2, "merged": 3}})", false},
      {R"({"report": {"zzz": 1, "recipes": 4}})", true},
      {R"({"report": ["t", "m", 1]})", true},
  };
  // One wrong type, a repeated key or broken JSON discards the report, while an unknown key is
  // skipped. An array fills the fields in record order: "t" is `finished`, "m" is `model`, 1 is
  // `merged`.
  for (const auto& c : cases) {
    state_file(c.text);
    StateFile s = load_state(vault());
    EXPECT_EQ(s.report.has_value(), c.has_report) << c.text;
  }
  state_file(R"({"report": ["t", "m", 1]})");
  EXPECT_EQ(load_state(vault()).report->merged, 1u);
  EXPECT_EQ(load_state(vault()).report->model, "m");
}

TEST_F(StatusTest, DueRule) {
  auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(upkeep_due(vault(), 7, now));
  notes("10 Lektionen", 6);
  notes("30 Notizen", 5);
  // 6 + 5 = 11 notes, one short of the 12 needed without a last run.
  EXPECT_FALSE(upkeep_due(vault(), 7, now));
  // Now 7 + 5 = 12, which just reaches the bar.
  notes("10 Lektionen", 7);
  EXPECT_TRUE(upkeep_due(vault(), 7, now));
  EXPECT_FALSE(upkeep_due(vault(), 0, now));

  auto at = [&](std::chrono::hours back) { return util::utc_rfc3339(now - back); };
  // Exactly seven days back counts as due; six days back does not.
  state_file(R"({"last_run": ")" + at(std::chrono::hours(24 * 7)) + R"("})");
  EXPECT_TRUE(upkeep_due(vault(), 7, now));
  state_file(R"({"last_run": ")" + at(std::chrono::hours(24 * 6)) + R"("})");
  EXPECT_FALSE(upkeep_due(vault(), 7, now));
  // A last run in the future is not due, even with an interval of one day.
  state_file(R"({"last_run": ")" + at(std::chrono::hours(-24)) + R"("})");
  EXPECT_FALSE(upkeep_due(vault(), 1, now));
  // A space in place of the "T" and an offset other than UTC are still a usable time.
  state_file(R"({"last_run": "2000-01-01 10:00:00+02:00"})");
  EXPECT_TRUE(upkeep_due(vault(), 1, now));
  state_file(R"({"last_run": "yesterday"})");  // falls back to the count: 13 notes
  EXPECT_TRUE(upkeep_due(vault(), 90, now));
}

TEST_F(StatusTest, CountSectionNotes) {
  fs::create_directories(vault() / "10 Lektionen" / "sub.md");
  // The suffix is compared case-sensitively, and a bare ".md" has no name before it, so neither
  // b.MD nor .md counts.
  for (const char* name : {"a.md", "b.MD", "c.md.bak", ".md", "d.txt", "e.md"})
    ASSERT_TRUE(memory::write_file(vault() / "10 Lektionen" / name, "x"));
  EXPECT_EQ(count_section_notes(vault(), "10 Lektionen"), 3u);  // a, e and the folder named sub.md
  EXPECT_EQ(count_section_notes(vault(), "30 Notizen"), 0u);
}

TEST_F(StatusTest, StatusOfAnotherVault) {
  UpkeepState state;
  // The held status belongs to another vault, so neither its running flag nor its error may show
  // up below.
  state.update([&](UpkeepStatus& s) {
    s.vault = "/somewhere/else";
    s.error = "boom";
    s.running = true;
    return 0;
  });
  state_file(R"({"last_run": "2025-01-01T00:00:00+00:00", "report": {"recipes": 1}})");
  UpkeepStatus s = read_status(state, vault());
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.last_run, "2025-01-01T00:00:00+00:00");
  auto j = upkeep_status_to_json(s);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "vault", "last_run", "report", "error"}));
}

}  // namespace
}  // namespace velk::maintenance
