#include "chats/turns.hpp"

#include <gtest/gtest.h>

namespace velk::chats {
namespace {

using nlohmann::json;

// The ids the window's script derives for the same turns (frontend/src/chat/chats.ts, whose test
// checks the same table): both sides must agree, or an old chat's turns double in a merge.
TEST(TurnIds, OldTurnsGetTheIdsTheWindowDerives) {
  json turns = json::parse(R"([
    {"prompt":"p1","ts":1700000000000},
    {"prompt":"p1","ts":1700000000000},
    {"prompt":"Grüße 👋 \"q\"\n\t\u0001","ts":5},
    {"answer":"no prompt"},
    {"prompt":"float","ts":1.5e-7},
    {"prompt":"big","ts":1e21},
    {"prompt":"frac","ts":12.25},
    {"id":"kept","prompt":"p1","ts":1700000000000},
    {"id":"","prompt":"empty id"},
    "not a turn"
  ])");
  ASSERT_TRUE(with_turn_ids(turns));
  const char* want[] = {"h0aa114f29e427731", "h0aa114f29e427731-1", "hb8c11ae8a1dbb073", "h0e36151bee443b0a",
                        "h81eee420043dc5db", "h37297059829f83dc",   "hbd765a7b5b4ac42c", "kept"};
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(turns[i]["id"], want[i]) << i;
  EXPECT_EQ(turns[8]["id"].get<std::string>().substr(0, 1), "h");
  EXPECT_EQ(turns[9], "not a turn");
  // Read again, nothing changes.
  EXPECT_FALSE(with_turn_ids(turns));
}

json chat(std::vector<json> turns, std::int64_t updated = 1) {
  return {{"id", "c1"}, {"updated", updated}, {"turns", std::move(turns)}};
}
json turn(const char* prompt, std::int64_t ts, const char* id = nullptr) {
  json t = {{"prompt", prompt}, {"answer", std::string("answer to ") + prompt}, {"ts", ts}};
  if (id) t["id"] = id;
  return t;
}
std::vector<std::string> prompts(const json& c) {
  std::vector<std::string> out;
  for (const auto& t : c["turns"]) out.push_back(t.value("prompt", "?"));
  return out;
}

TEST(ChatMerge, OldTurnsMatchAndNewTurnsFallInByTime) {
  using P = std::vector<std::string>;
  const json p1 = turn("p1", 100), p2 = turn("p2", 200);
  const json na = turn("na", 300, "a-1"), nb = turn("nb", 400, "b-1");
  struct Case {
    json mine, theirs;
    P want;
  } cases[] = {
      // One new turn on each side of an old chat without ids: neither side's copy doubles.
      {chat({p1, p2, na}), chat({p1, p2, nb}), P{"p1", "p2", "na", "nb"}},
      {chat({p1, p2, nb}), chat({p1, p2, na}), P{"p1", "p2", "na", "nb"}},
      // A turn the writer never saw stays; so does the writer's own.
      {chat({p1}), chat({p1, p2}), P{"p1", "p2"}},
      {chat({p1, p2}), chat({p1}), P{"p1", "p2"}},
      {chat({}), chat({p1, p2}), P{"p1", "p2"}},
      // Turns of the same copy with one id fold into one.
      {chat({na, na}), chat({}), P{"na"}},
  };
  for (const auto& c : cases) {
    const json out = merge_chat(c.mine, c.theirs);
    EXPECT_EQ(prompts(out), c.want) << c.mine.dump() << " + " << c.theirs.dump();
  }
}

TEST(ChatMerge, TheFurtherVersionOfATurnAndTheLaterFieldsWin) {
  json running = turn("q", 5, "t");
  running["answer"] = "";
  json done = running;
  done["answer"] = "42";
  done["status"] = "completed";
  // A writer holding the turn still running never takes back the finished one on disk.
  json out = merge_chat(chat({running}, 9), chat({done}, 7));
  EXPECT_EQ(out["turns"], json::array({done}));
  EXPECT_EQ(out["updated"], 9);
  out = merge_chat(chat({done}, 3), chat({running}, 7));
  EXPECT_EQ(out["turns"], json::array({done}));
  EXPECT_EQ(out["updated"], 7);

  json mine = chat({}), theirs = chat({});
  mine["title"] = "mine";
  mine["titleAt"] = 5;
  theirs["title"] = "theirs";
  theirs["titleAt"] = 6;
  mine["tags"] = json::array({"m"});
  mine["tagsAt"] = 4;
  theirs["tags"] = json::array({"t"});
  theirs["tagsAt"] = 4;
  theirs["project"] = "other";
  out = merge_chat(mine, theirs);
  EXPECT_EQ(out["title"], "theirs");
  EXPECT_EQ(out["titleAt"], 6);
  EXPECT_EQ(out["tags"], json::array({"m"}));
  EXPECT_FALSE(out.contains("project"));
}

}  // namespace
}  // namespace velk::chats
