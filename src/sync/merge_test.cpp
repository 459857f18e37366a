#include "sync/merge.hpp"

#include "chats/turns.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chats/turns.hpp"

namespace velk::sync {
namespace {

using nlohmann::json;

json merged_chat(const json& local, const json& cloud) {
  auto text = merge_chat(local.dump(), cloud.dump());
  return text ? json::parse(*text) : json();
}

TEST(SyncMerge, ChatTurnsMergeByRank) {
  const json a = {{"id", "a"}}, b = {{"id", "b"}, {"status", "running"}, {"steps", {1, 2, 3}}};
  const json b_done = {{"id", "b"}, {"status", "completed"}}, c = {{"id", "c"}};
  auto out = merged_chat({{"turns", {a, b}}}, {{"turns", {b_done, c}}});
  EXPECT_EQ(out["turns"], json({a, b_done, c}));
  out = merged_chat({{"turns", {a, b_done}}}, {{"turns", {b, c}}});
  EXPECT_EQ(out["turns"], json({a, b_done, c}));
  // Between finished turns: more steps, then the longer answer; a tie keeps the local one.
  const json f1 = {{"id", "f"}, {"status", "failed"}, {"steps", {1}}, {"answer", "long answer"}};
  const json f2 = {{"id", "f"}, {"status", "cancelled"}, {"steps", {1, 2}}};
  EXPECT_EQ(merged_chat({{"turns", {f1}}}, {{"turns", {f2}}})["turns"], json({f2}));
  const json f3 = {{"id", "f"}, {"status", "failed"}, {"steps", {1}}, {"answer", "x"}};
  EXPECT_EQ(merged_chat({{"turns", {f3}}}, {{"turns", {f1}}})["turns"], json({f1}));
  const json tie = {{"id", "f"}, {"status", "completed"}, {"steps", {9}}, {"answer", "y"}};
  EXPECT_EQ(merged_chat({{"turns", {f3}}}, {{"turns", {tie}}})["turns"], json({f3}));
  // Turns without a string id are all kept.
  EXPECT_EQ(merged_chat({{"turns", {1, json{{"id", 5}}}}}, {{"turns", {1}}})["turns"].size(), 3u);
  EXPECT_EQ(chats::turn_rank(json("x")), (chats::TurnRank{false, 0, 0}));
}

// Turns saved before turns had ids are known on both devices by the same derived id: a chat
// changed on both sides merges to its old turns once and each side's new one.
TEST(SyncMerge, OldTurnsWithoutIdsNeverDouble) {
  const json p1 = {{"prompt", "p1"}, {"answer", "a1"}, {"ts", 100}}, p2 = {{"prompt", "p2"}, {"answer", "a2"}, {"ts", 200}};
  const json na = {{"id", "na"}, {"prompt", "on A"}, {"ts", 300}}, nb = {{"id", "nb"}, {"prompt", "on B"}, {"ts", 400}};
  for (const auto& [local, cloud] : {std::pair{json{{"turns", {p1, p2, na}}}, json{{"turns", {p1, p2, nb}}}},
                                     std::pair{json{{"turns", {p1, p2, nb}}}, json{{"turns", {p1, p2, na}}}}}) {
    const json out = merged_chat(local, cloud);
    std::vector<std::string> prompts;
    for (const auto& t : out["turns"]) prompts.push_back(t["prompt"]);
    EXPECT_EQ(prompts, (std::vector<std::string>{"p1", "p2", "on A", "on B"})) << out.dump();
    // Merged again with either side, nothing changes.
    EXPECT_EQ(merged_chat(out, cloud)["turns"], out["turns"]);
  }
}

TEST(SyncMerge, ChatFieldsFollowTheirTimes) {
  auto out = merged_chat({{"turns", json::array()}, {"title", "mine"}, {"updated", 3}, {"tags", {"l"}}, {"tagsAt", 4}},
                         {{"turns", json::array()}, {"titleAt", 5}, {"updated", 7}, {"tags", {"c"}}, {"tagsAt", 4}});
  EXPECT_EQ(out["title"], nullptr);
  EXPECT_EQ(out["titleAt"], 5);
  EXPECT_EQ(out["tags"], json({"l"}));
  EXPECT_EQ(out["updated"], 7);
  EXPECT_EQ(merged_chat({{"turns", json::array()}, {"updated", 7.5}}, {{"turns", json::array()}})["updated"], 0);
  // Keys come out sorted, compact.
  EXPECT_EQ(*merge_chat(R"({"z":1,"turns":[]})", R"({"turns":[]})"), R"({"turns":[],"updated":0,"z":1})");
  for (auto [l, c] : {std::pair{R"({"turns":{}})", R"({"turns":[]})"}, {R"({"turns":[]})", "[]"},
                      {R"({"turns":[]} x)", R"({"turns":[]})"}, {"{", R"({"turns":[]})"}})
    EXPECT_FALSE(merge_chat(l, c)) << l << " / " << c;
}

TEST(SyncMerge, HeartbeatsKeepEveryDevicesRecordsAndTheLaterRun) {
  const json local = json::array({{{"id", "h1"}, {"name", "mine"}, {"last_run", 10}, {"next_run", 20}, {"runs", 1}},
                                  {{"id", "h2"}, {"last_run", 5}}});
  const json cloud = json::array({{{"id", "h1"}, {"name", "theirs"}, {"last_run", 30}, {"next_run", 40}, {"runs", 4}},
                                  {{"id", "h3"}, {"name", "made elsewhere"}},
                                  {{"id", "h2"}, {"last_run", 1}, {"runs", 9}}});
  // Without the last agreed copy nobody knows who renamed h1: the local name stays, and a note
  // keeps the other.
  std::vector<std::string> notes;
  auto text = merge_heartbeat(local.dump(), cloud.dump(), std::nullopt, &notes);
  ASSERT_TRUE(text);
  const json out = json::parse(*text);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], json({{"id", "h1"}, {"name", "mine"}, {"last_run", 30}, {"next_run", 40}, {"runs", 4}}));
  EXPECT_EQ(out[1], local[1]);
  EXPECT_EQ(out[2]["name"], "made elsewhere");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("`name`"), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("\"theirs\""), std::string::npos) << notes[0];
  // Identical lists come back the same, pretty and sorted.
  EXPECT_EQ(*merge_heartbeat(R"([{"b":1,"a":2}])", R"([{"b":1,"a":2}])"), "[\n  {\n    \"a\": 2,\n    \"b\": 1\n  }\n]");
  // An integer id never equals the same number with a fraction.
  EXPECT_EQ(json::parse(*merge_heartbeat(R"([{"id":1}])", R"([{"id":1.0,"last_run":3}])")).size(), 2u);
  EXPECT_FALSE(merge_heartbeat("{}", "[]"));
  EXPECT_FALSE(merge_heartbeat("[]", "nope"));
}

TEST(SyncMerge, HeartbeatSettingsComeFromTheSideThatChangedThem) {
  const json agreed = json::array({{{"id", "a"}, {"name", "Daily"}, {"prompt", "sum up"}, {"enabled", true}, {"last_run", 5}},
                                   {{"id", "gone-there"}, {"name", "old"}},
                                   {{"id", "gone-here"}, {"name", "old"}},
                                   {{"id", "edited-gone"}, {"name", "old"}}});
  // Here: a new prompt, "enabled" switched off, "gone-here" deleted, "edited-gone" renamed.
  const json here = json::array({{{"id", "a"}, {"name", "Daily"}, {"prompt", "sum up the news"}, {"enabled", false}, {"last_run", 5}},
                                 {{"id", "gone-there"}, {"name", "old"}},
                                 {{"id", "edited-gone"}, {"name", "renamed here"}}});
  // There: a new name, "enabled" switched off as well, a later run, "gone-there" and
  // "edited-gone" deleted, a new heartbeat.
  const json there = json::array({{{"id", "a"}, {"name", "Morning"}, {"prompt", "sum up"}, {"enabled", false}, {"last_run", 9}, {"runs", 2}},
                                  {{"id", "gone-here"}, {"name", "old"}},
                                  {{"id", "new"}, {"name", "made there"}}});
  std::vector<std::string> notes;
  auto text = merge_heartbeat(here.dump(), there.dump(), agreed.dump(), &notes);
  ASSERT_TRUE(text);
  const json out = json::parse(*text);
  ASSERT_EQ(out.size(), 3u) << out.dump();
  EXPECT_EQ(out[0], json({{"id", "a"}, {"name", "Morning"}, {"prompt", "sum up the news"}, {"enabled", false},
                          {"last_run", 9}, {"next_run", nullptr}, {"runs", 2}}));
  EXPECT_EQ(out[1]["id"], "edited-gone") << "changed here after the other side deleted it: kept";
  EXPECT_EQ(out[2]["id"], "new");
  ASSERT_EQ(notes.size(), 1u) << json(notes).dump();
  EXPECT_NE(notes[0].find("deleted on the other device"), std::string::npos);

  // The same setting changed on both sides: this side's value, and a note with the other's.
  const json mine = json::array({{{"id", "a"}, {"name", "Mine"}, {"prompt", "p"}}});
  const json theirs = json::array({{{"id", "a"}, {"name", "Theirs"}, {"prompt", "p"}}});
  notes.clear();
  const json both = json::parse(*merge_heartbeat(mine.dump(), theirs.dump(), json::array({{{"id", "a"}, {"name", "Old"}, {"prompt", "p"}}}).dump(), &notes));
  EXPECT_EQ(both[0]["name"], "Mine");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("\"Theirs\""), std::string::npos) << notes[0];
}

TEST(SyncMerge, ConflictNames) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"notes/report.txt", "notes/report (Cloud).txt"}, {"archive.tar.gz", "archive.tar (Cloud).gz"},
               {"home/.bashrc", "home/.bashrc (Cloud)"},         {"Makefile", "Makefile (Cloud)"},
               {"docs.old/readme", "docs.old/readme (Cloud)"},   {"notes.", "notes (Cloud)."}};
  for (const auto& c : cases) EXPECT_EQ(conflict_name(c.path), c.name);
}


// A heartbeat made again on a fallback list (its name and schedule those of one the cloud holds)
// is that one heartbeat: the cloud's id and run state, the settings made here. Another schedule,
// or a name the cloud already pairs by id, stays a heartbeat of its own.
TEST(SyncMerge, AHeartbeatMadeAgainWithTheSameNameAndScheduleIsOneHeartbeat) {
  const json every2h = {{"kind", "interval"}, {"minutes", 120}};
  const json daily = {{"id", "x"}, {"name", "Daily"}, {"prompt", "Sum up."}, {"schedule", every2h}, {"last_run", 50}, {"runs", 3}};
  const json weekly = {{"id", "w"}, {"name", "Weekly"}, {"schedule", every2h}};
  const json again = {{"id", "y"}, {"name", "Daily"}, {"prompt", "Sum up today."}, {"schedule", every2h}};
  auto text = merge_heartbeat(json::array({again}).dump(), json::array({daily, weekly}).dump());
  ASSERT_TRUE(text);
  const json out = json::parse(*text);
  ASSERT_EQ(out.size(), 2u) << out.dump();
  EXPECT_EQ(out[0]["id"], "x");
  EXPECT_EQ(out[0]["prompt"], "Sum up today.");
  EXPECT_EQ(out[0]["runs"], 3);
  EXPECT_EQ(out[1]["id"], "w");

  json other = again;
  other["schedule"] = {{"kind", "interval"}, {"minutes", 60}};
  text = merge_heartbeat(json::array({other}).dump(), json::array({daily}).dump());
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text).size(), 2u) << "another schedule is another heartbeat";
  // The cloud's "Daily" is this side's own by id: a second one made here is a second heartbeat.
  text = merge_heartbeat(json::array({daily, again}).dump(), json::array({daily}).dump());
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text).size(), 2u);
}

}  // namespace
}  // namespace velk::sync
