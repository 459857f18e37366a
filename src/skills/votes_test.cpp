/*
 * Checks the vote store through its public functions, each test with a fixture and TestHome of its
 * own. Votes go in through record_votes, or as hand-written JSON files where a test needs odd
 * content or chosen times, and come back through load_votes, tally, vote_tally and ratings_json.
 * Since a vote id is also its file name, several tests look in the folder itself to see which
 * files exist.
 */
#include "skills/votes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "skills/test_home.hpp"

namespace velk::skills {
namespace {
namespace fs = std::filesystem;

struct VotesTest : ::testing::Test {
  testing::TestHome home;
};

TEST_F(VotesTest, Ids) {
  home.skill("a", "name: A\n");
  for (std::string ok : {std::string("x"), std::string(80, 'i'), std::string("a_b-C9")}) EXPECT_TRUE(record_votes(ok, {"a"}, true)) << ok;
  // One case for each way to break the rule: empty, one past the limit of 80, a space, a dot, and
  // a letter outside ASCII. The skill "a" exists, so the id is what fails.
  for (std::string bad : {std::string(""), std::string(81, 'i'), std::string("a b"), std::string("a.b"), std::string("ä")})
    EXPECT_EQ(record_votes(bad, {"a"}, true).error(), "bad id") << bad;
}

TEST_F(VotesTest, SlugResolution) {
  home.skill("my-skill", "name: My Skill\n");
  // Three spellings of one skill collapse to its slug. A name without a skill is still kept in
  // slug form, and "!!!" leaves nothing to keep.
  auto v = record_votes("v1", {"MY SKILL", "@my-skill", "/My Skill", "Unknown Thing", "!!!"}, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->slugs, (std::vector<std::string>{"my-skill", "unknown-thing"}));
  std::vector<std::string> ten;
  // Counts down from "j" to "a", so the expected "a" to "h" shows that sorting comes before the
  // cut to eight; cutting first would leave "c" to "j".
  for (char c = 'j'; c >= 'a'; --c) ten.emplace_back(1, c);
  EXPECT_EQ(record_votes("v2", ten, true)->slugs, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(record_votes("v3", {}, true).error(), "no skill");
  EXPECT_EQ(record_votes("v3", {"!!!"}, true).error(), "no skill");
  EXPECT_FALSE(fs::exists(ratings_dir() / "v3.json"));
}

TEST_F(VotesTest, TallyAndReplacement) {
  record_votes("v1", {"a", "b"}, true);
  record_votes("v2", {"a"}, false);
  EXPECT_EQ(tally(), (Tally{{"a", {1, 1}}, {"b", {1, 0}}}));
  // An empty thumb under the same id takes the vote back: "b" loses its only count and leaves the
  // tally, while "a" keeps the thumb down from v2.
  record_votes("v1", {"a", "b"}, std::nullopt);
  EXPECT_EQ(tally(), (Tally{{"a", {0, 1}}}));
  std::string text = *memory::read_file(ratings_dir() / "v1.json");
  EXPECT_TRUE(text.starts_with(R"({"slugs":["a","b"],"up":null,"ts":)")) << text;
  auto merged = vote_tally(nlohmann::json{{"a", {{"count", 3}}}, {"b", 5}}, tally());
  EXPECT_EQ(merged["a"], (nlohmann::json{{"count", 3}, {"up", 0}, {"down", 1}}));
  // An entry that is not an object has no place for counts and stays as it was.
  EXPECT_EQ(merged["b"], 5);
  EXPECT_EQ(vote_tally(nlohmann::json::array(), {{"x", {2, 0}}})["x"]["up"], 2);
}

TEST_F(VotesTest, ReaderSkipsOddFiles) {
  fs::create_directories(ratings_dir());
  (void)memory::write_file(ratings_dir() / "big.json", "{\"slugs\":[\"a\"],\"up\":true,\"ts\":1," +
                                                           std::string(4100, ' ') + "}");
  (void)memory::write_file(ratings_dir() / ".json", R"({"slugs":["a"],"up":true})");
  (void)memory::write_file(ratings_dir() / "a b.json", R"({"slugs":["a"],"up":true})");
  (void)memory::write_file(ratings_dir() / "arr.json", "[1,2]");
  (void)memory::write_file(ratings_dir() / "other.txt", R"({"slugs":["a"],"up":true})");
  (void)memory::write_file(ratings_dir() / "ok.json", R"({"slugs":["a"],"up":true})");
  auto votes = load_votes();
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes["ok"].ts, 0);
  auto j = ratings_json();
  EXPECT_EQ(j["totals"]["a"]["up"], 1);
  // A vote without time is older than a year: the next vote prunes it.
  record_votes("new", {"b"}, true);
  EXPECT_FALSE(fs::exists(ratings_dir() / "ok.json"));
  EXPECT_TRUE(fs::exists(ratings_dir() / "arr.json"));
}

TEST_F(VotesTest, KeepsTheNewest2000) {
  fs::create_directories(ratings_dir());
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 2000; ++i)
    (void)memory::write_file(ratings_dir() / ("v" + std::to_string(i) + ".json"),
                             R"({"slugs":["a"],"up":true,"ts":)" + std::to_string(now - 100000 + i) + "}");
  // This is vote 2001. The written times rise by one millisecond per file, so v0 is the oldest and
  // the one to go.
  record_votes("latest", {"a"}, true);
  EXPECT_EQ(load_votes().size(), 2000u);
  EXPECT_FALSE(fs::exists(ratings_dir() / "v0.json"));
}

TEST_F(VotesTest, NoRatingsFolder) {
  auto j = ratings_json();
  EXPECT_TRUE(j["votes"].empty() && j["totals"].empty());
}

}  // namespace
}  // namespace velk::skills
