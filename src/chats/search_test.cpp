/*
 * Writes small chat files into a temporary folder and checks what search returns for them, from
 * the filters and the order of hits to the exact snippet text. The fixture is built anew for each
 * test, so the files of one are not seen by another. Most checks go through found(), which reduces
 * the hits to their ids; the limit and snippet tests call search directly because they need the
 * other fields.
 */
#include "chats/search.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "util/test_tempdir.hpp"

namespace velk::chats {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

struct SearchTest : ::testing::Test {
  util::testing::TempDir tmp;
  fs::path dir() const { return tmp.path(); }
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a search reads it. The name must end in ".json" or the search passes over it.
  void chat(const std::string& file, const json& value) { std::ofstream(dir() / file) << value.dump(); }
  // Ids come in the order of the hits, so comparing the vectors checks the ranking too.
  std::vector<std::string> found(std::string_view project, std::string_view query, std::size_t limit = 30) {
    std::vector<std::string> out;
    for (const auto& h : search(dir(), project, query, limit)) out.push_back(h.id);
    return out;
  }
};

TEST_F(SearchTest, WordsMatchAsSubstringsAcrossMembers) {
  chat("a.json", {{"id", "a"}, {"title", "Weekly planning"}, {"updated", 1}});
  chat("b.json", {{"id", "b"},
                  {"title", "The plan"},
                  {"updated", 2},
                  {"turns", json::array({{{"prompt", "x"}, {"answer", "Review it"}}})}});
  chat("c.json", {{"id", "c"}, {"title", "Other"}, {"tags", {"urgent", 5}}, {"updated", 3}});
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // "Plan" finds "planning" as well, and b comes first with the greater "updated". "PLAN review"
  // needs both words, which b has in its title and an answer. "a b c" holds no word of two
  // characters and so finds nothing.
  const Case cases[] = {
      {"Plan", {"b", "a"}}, {"PLAN review", {"b"}}, {"#urgent", {"c"}}, {"#urg", {"c"}},
      {"a b c", {}},        {" \t ", {}},           {"zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found("default", c.query), c.ids) << c.query;
}

TEST_F(SearchTest, ProjectAndHeartbeatFilter) {
  chat("none.json", {{"id", "none"}, {"title", "topic"}});
  chat("empty.json", {{"id", "empty"}, {"title", "topic"}, {"project", ""}});
  chat("num.json", {{"id", "num"}, {"title", "topic"}, {"project", 4}});
  chat("p.json", {{"id", "p"}, {"title", "topic"}, {"project", "P1"}});
  chat("hb.json", {{"id", "hb"}, {"title", "topic"}, {"heartbeat", "daily"}});
  chat("hbtrue.json", {{"id", "hbtrue"}, {"title", "topic"}, {"heartbeat", true}});
  chat("arr.json", json::array({"topic"}));
  auto def = found("default", "topic");
  // None of these chats has "updated", so all tie at key 0 and come in folder order; sorting makes
  // the comparison steady.
  std::sort(def.begin(), def.end());
  EXPECT_EQ(def, (std::vector<std::string>{"empty", "hbtrue", "none", "num"}));
  EXPECT_EQ(found("P1", "topic"), std::vector<std::string>{"p"});
  EXPECT_EQ(found("p1", "topic"), std::vector<std::string>{});
  // An empty project in a file becomes "default" before the comparison, so asking for "" matches
  // no chat.
  EXPECT_EQ(found("", "topic"), std::vector<std::string>{});
}

TEST_F(SearchTest, LimitKeepsNewest) {
  for (int i = 0; i < 40; ++i) chat("c" + std::to_string(i) + ".json", {{"id", std::to_string(i)}, {"title", "match"}, {"updated", i}});
  auto hits = search(dir(), "default", "match", 30);
  ASSERT_EQ(hits.size(), 30u);
  EXPECT_EQ(hits.front().updated, 39);
  // Of the keys 0 to 39 the greatest 30 remain, 39 down to 10.
  EXPECT_EQ(hits.back().updated, 10);
}

TEST_F(SearchTest, SnippetWindowAndEllipses) {
  // Word at character 10 of a 100-character text: the whole text, blanks collapsed.
  std::string short_title = "aaaa  bbb\nword" + std::string(86, 'c');
  chat("s.json", {{"id", "s"}, {"title", short_title}, {"updated", 2}});
  // Word at character 200 of 1000: characters 120..363, ellipsis on both sides.
  std::string long_title;
  for (int i = 0; i < 1000; ++i) long_title += static_cast<char>('a' + (i % 7) % 3);  // a,b,c only
  // Four characters replace four, so the length stays 1000, and as the filler is only a, b and c
  // the word occurs just here.
  long_title.replace(200, 4, "WXYZ");
  chat("l.json", {{"id", "l"}, {"title", long_title}, {"updated", 1}});

  auto hits = search(dir(), "default", "word", 30);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].snippet, "aaaa bbb word" + std::string(86, 'c'));
  // Only the snippet has its blanks collapsed; the title comes back as stored, line break
  // included.
  EXPECT_EQ(hits[0].title, short_title);

  hits = search(dir(), "default", "wxyz", 30);
  ASSERT_EQ(hits.size(), 1u);
  // The window starts at 200 - 80 = 120 and ends before 200 + 4 + 160 = 364, which is 244
  // characters.
  EXPECT_EQ(hits[0].snippet, "…" + long_title.substr(120, 244) + "…");
}

TEST_F(SearchTest, SnippetKeepsCaseAndCountsCharacters) {
  chat("u.json", {{"id", "u"}, {"title", "Über Straße"}, {"turns", json::array({{{"prompt", "Größe"}}})}});
  auto hits = search(dir(), "default", "straße größe", 30);
  ASSERT_EQ(hits.size(), 1u);
  // The line break between title and prompt shows as one blank, and the one after the prompt is
  // gone.
  EXPECT_EQ(hits[0].snippet, "Über Straße Größe");
}

TEST(Search, MissingFolderGivesNothing) {
  // Opening the folder fails with an error code, not an exception, and the search returns no hits.
  EXPECT_TRUE(search("/nonexistent/velk/chats", "default", "abc", 30).empty());
}

}  // namespace
}  // namespace velk::chats
