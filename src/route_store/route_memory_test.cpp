/*
 * Runs the route memory against a file in a temporary folder, covering first load, merging of
 * built-in rules, scoring, recording and damaged files. Path, record and learning switch are
 * process-wide, so the fixture resets them around each test. Tests that prepare a file write it
 * before the first call into the module, because the record is read from disk just once per path
 * setting. Fixed times are passed in to make the ageing results repeatable.
 */
#include "route_store/route_memory.hpp"

#include "util/test_tempdir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace velk::route_memory {
namespace {

namespace fs = std::filesystem;

class RouteMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_file_path(dir.path() / "route_memory.json");
    // A test may leave learning switched off, and the switch outlives the fixture.
    set_learning(true);
  }
  void TearDown() override { set_file_path(std::nullopt); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // module reads it.
  void write(const std::string& text) { std::ofstream(dir.path() / "route_memory.json") << text; }
  std::string read() {
    std::ifstream in(dir.path() / "route_memory.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  util::testing::TempDir dir;
  static constexpr std::int64_t kNow = 1'750'000'000;
};

TEST_F(RouteMemoryTest, FirstUseWritesTheBuiltInRules) {
  // This call is the first access, so it triggers the load that creates the file read below.
  EXPECT_EQ(learned_count(), 0u);
  auto memory = parse_file(read());
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->rules, builtin_rules());
  EXPECT_TRUE(memory->learned.empty());
  EXPECT_NE(read().find("\n  \"rules\": ["), std::string::npos);
}

TEST_F(RouteMemoryTest, MissingBuiltInsAreAppendedAfterTheUsersRules) {
  write(R"({"rules":[{"surface":"code","effort":"*","kind":"*","tier":2,"prefer":["mine"],"why":"mine"},
                     {"surface":"chat","effort":"*","kind":"quick","tier":2,"prefer":["edited"],"why":"edited"}],
            "learned":{}})");
  auto low = find_rule("code", "low", "anything");
  ASSERT_TRUE(low);
  EXPECT_EQ(low->prefer.front(), "qwen3-coder");  // the built-in code/low rule is more specific
  EXPECT_EQ(find_rule("chat", "", "quick")->prefer, (std::vector<std::string>{"edited"}));
  EXPECT_EQ(find_rule("code", "turbo", "x")->prefer, (std::vector<std::string>{"mine"}));
  auto memory = parse_file(read());
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->rules.size(), 11u);
  EXPECT_EQ(memory->rules[0].why, "mine");
  EXPECT_EQ(memory->rules.back().kind, "vision");
}

TEST_F(RouteMemoryTest, ScoresFromRulesAndOutcomes) {
  // Fragment 0 of the code/low rule matches despite the capitals and gives 40; devstral is
  // fragment 1 and gives 35.
  EXPECT_EQ(score("code", "low", "code", "", "Qwen/QWEN3-Coder-480B", kNow), 40);
  EXPECT_EQ(score("code", "low", "code", "", "mistralai/devstral", kNow), 35);
  EXPECT_EQ(score("code", "low", "code", "", "x/unknown", kNow), 0);
  // "m/x" contains no fragment of the creative rule, so the score is the adjustment alone. The
  // rows cover too few runs, both limits (10 successes would be 40, 6 failures -48), halving at 50
  // days and expiry at 120.
  struct Case {
    std::uint32_t ok, failed;
    std::int64_t age;
    std::int64_t adjustment;
  } cases[] = {{2, 0, 0, 0},   {3, 0, 0, 12},          {10, 0, 0, 30},         {1, 5, 0, -36}, {0, 6, 0, -40},
               {3, 0, 50 * 86'400, 6}, {1, 5, 50 * 86'400, -18}, {0, 6, 120 * 86'400, 0}};
  for (const auto& c : cases) {
    forget_learned();
    for (std::uint32_t i = 0; i < c.ok; ++i) record_outcome("chat", "", "creative", "", "m/x", true, kNow - c.age);
    for (std::uint32_t i = 0; i < c.failed; ++i) record_outcome("chat", "", "creative", "", "m/x", false, kNow - c.age);
    EXPECT_EQ(score("chat", "", "creative", "", "m/x", kNow), c.adjustment) << c.ok << "/" << c.failed << " " << c.age;
  }
  // Bucket detail with 2 runs and the kind with 5: the kind decides.
  forget_learned();
  for (int i = 0; i < 3; ++i) record_outcome("chat", "", "general", "", "m/y", true, kNow);
  for (int i = 0; i < 2; ++i) record_outcome("chat", "", "general", "writing#4-6", "m/y", true, kNow);
  // The detail has 2 runs, too few to be used. The kind "quick" shares the "general" key, which
  // holds all 5 successes, giving 5 * 4 = 20.
  EXPECT_EQ(score("chat", "", "quick", "writing#4-6", "m/y", kNow), 20 + 40 * 0);
  EXPECT_EQ(outcome_key("chat", "", "quick", "m"), "chat:*/general|m");
  EXPECT_EQ(outcome_key("code", "high", "code_project#7-8", "openai/gpt-5-codex"), "code:high/code_project#7-8|openai/gpt-5-codex");
}

TEST_F(RouteMemoryTest, RecordingForgettingAndTheSwitch) {
  record_outcome("chat", "", "creative", "", "   ", true, kNow);
  EXPECT_EQ(learned_count(), 0u);
  set_learning(false);
  record_outcome("chat", "", "creative", "", "m", true, kNow);
  EXPECT_EQ(learned_count(), 0u);
  set_learning(true);
  record_outcome("code", "high", "code", "code_small#1-3", "m", false, kNow);
  // One run with a detail creates two entries, one for the kind and one for the detail.
  EXPECT_EQ(learned_count(), 2u);
  // An outcome 120 days old starts from fresh counters on the next run.
  for (int i = 0; i < 4; ++i) record_outcome("chat", "", "reasoning", "", "old", false, kNow - 200 * 86'400);
  record_outcome("chat", "", "reasoning", "", "old", true, kNow);
  auto memory = parse_file(read());
  // The four old failures are gone and only the new success is counted.
  EXPECT_EQ(memory->learned.at("chat:*/reasoning|old"), (Outcome{1, 0, kNow}));
  // Two entries from the code run and one from the reasoning model.
  EXPECT_EQ(forget_learned(), 3u);
  EXPECT_EQ(learned_count(), 0u);
  EXPECT_EQ(parse_file(read())->rules.size(), 10u);
}

TEST_F(RouteMemoryTest, AnUnreadableFileIsKeptAside) {
  // The rule lacks tier, prefer and why, which are required. That rejects the whole file, so its
  // valid learned entry is not loaded either.
  write(R"({"rules":[{"surface":"chat","effort":"*","kind":"x"}],"learned":{"a|b":{"ok":1,"failed":0,"last":1}}})");
  EXPECT_EQ(learned_count(), 0u);
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("route_memory.json.damaged-")) kept = true;
  EXPECT_TRUE(kept);
  // The load has already put a new, readable file with the built-in rules in place of the damaged
  // one.
  EXPECT_TRUE(parse_file(read()));
}

}  // namespace
}  // namespace velk::route_memory
