/*
 * Checks the rules that sort a prompt by its wording, pick the text used for ranking, and decide
 * on tiers and cost. Apart from the tier test, the tests walk a table of inputs and expected
 * results. EXPECT_EQ lets the remaining rows run after a failure, and the streamed input names the
 * row that failed. The routing test builds on the others: its rows depend on which prompts count
 * as follow-ups and on how rule_rank orders them.
 */
#include "agent/model_choice.hpp"

#include <gtest/gtest.h>

namespace velk::agent {
namespace {

TEST(TextColumns, WideScriptsCountThree) {
  struct Case {
    std::string text;
    std::size_t columns;
  };
  // Columns are neither bytes nor characters: "ä" takes two bytes in UTF-8 but counts 1, while
  // "你好" is two characters at 3 each, so 6. The last row mixes both widths, 1 + 3 = 4.
  const Case cases[] = {
      {"", 0}, {"abc", 3}, {"äb", 2}, {"你好", 6}, {"한국", 6}, {"\xF0\xA0\x80\x80", 3} /* U+20000 */, {"a⺀", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(text_columns(c.text), c.columns) << c.text;
}

TEST(ShortFollowUp, Rules) {
  struct Case {
    std::string text;
    bool follow_up;
  };
  const std::string long_line(81, 'a');
  // A question mark alone does not settle it: "and in red?" is a follow-up, "What is the capital
  // of France?" is not.
  const Case cases[] = {
      {"and now in blue", true},
      {"  ok  ", true},
      {"two\nlines", false},
      {"see http://x.org", false},
      {long_line, false},
      {"", false},
      {"Refactor the whole backend into modules, add tests and a CI pipeline for each service", false},
      {"What is the capital of France?", false},
      {"and in red?", true},
      {"thanks", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_short_follow_up(c.text), c.follow_up) << c.text;
}

TEST(StandaloneRequest, GreetingsAndFullQuestions) {
  struct Case {
    std::string text;
    bool standalone;
  };
  const Case cases[] = {
      {"Hello!", true},          {"danke", true},        {"What is the capital of France?", true},
      {"Wie spät ist es jetzt?", true}, {"what's the weather in Paris today", true}, {"what about blue?", false},
      {"and in blue", false},     {"make it bigger please now", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_standalone_request(c.text), c.standalone) << c.text;
}

TEST(RoutingText, ShortFollowUpJoinsTheBiggerEarlierRequest) {
  const std::string request =
      "Refactor the Python project in ~/workspace/app: split the module into packages, write unit tests for every "
      "function, set up a build script and document the architecture in a README.";
  // ASSERT stops the test here, because the joined results below only make sense while the request
  // outranks the follow-up.
  ASSERT_GT(rule_rank(request), rule_rank("and now in blue"));
  struct Case {
    std::string task;
    std::vector<std::string> earlier;  // newest first
    std::string expected;
  };
  const std::vector<std::string> six_follow_ups(6, "ok");
  std::vector<std::string> seven = six_follow_ups;
  // The list runs newest first, so the back is the oldest place: the request lands at index 6,
  // just past the six prompts that are looked at.
  seven.push_back(request);
  const Case cases[] = {
      {"and now in blue", {request}, request + "\n\nand now in blue"},
      // A full question stands on its own after a big request.
      {"What is the capital of France?", {request}, "What is the capital of France?"},
      {"and now in blue", {"ok", "yes", request}, request + "\n\nand now in blue"},
      // A thanks stands on its own, so the look back stops there.
      {"and now in blue", {"thanks", request}, "and now in blue"},
      {"and now in blue", {}, "and now in blue"},
      // The first earlier prompt that is not a follow-up decides, even when it ranks no higher.
      {"and now in blue", {"what is 2+2 plus the answer of the next question?\nsecond line", request}, "and now in blue"},
      // Only the newest six earlier prompts are looked at.
      {"and now in blue", seven, "and now in blue"},
      // A task that is not a short follow-up is routed alone.
      {request, {"something else entirely"}, request},
  };
  for (const auto& c : cases) EXPECT_EQ(routing_text(c.task, c.earlier), c.expected) << c.task;
}

TEST(SmallTalk, QuestionsAndGreetings) {
  struct Case {
    std::string text;
    bool small;
  };
  const Case cases[] = {
      {"how are you?", true},   {"wie geht's？", true}, {"Hello!", true},     {"danke", true},   {"你好", true},
      {"hello world program", false}, {"Build me a website with a shop and a blog?\nplease", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_small_talk(c.text), c.small) << c.text;
}

TEST(TierAvailable, EachTierAsksItsRoute) {
  // Tiers 1, 2 and 3 each follow their own flag, in argument order; the FALSE lines set the other
  // two flags to show that those do not help.
  EXPECT_TRUE(tier_available(1, true, false, false));
  EXPECT_FALSE(tier_available(1, false, true, true));
  EXPECT_TRUE(tier_available(2, false, true, false));
  EXPECT_FALSE(tier_available(2, true, false, true));
  EXPECT_TRUE(tier_available(3, false, false, true));
  EXPECT_FALSE(tier_available(3, true, true, false));
  EXPECT_TRUE(tier_available(0, true, false, false));
}

TEST(CostCheck, OnceAfterThreeTimesTheAcceptedEstimate) {
  struct Case {
    std::optional<double> estimate;
    bool asked;
    double cost;
    bool due;
  };
  // The limit is strict: with an estimate of 1.0, a cost of 3.0 is not due and 3.01 is. An
  // estimate of 0.0 gives a limit of 0, so 0.01 is already due, whereas no estimate means no check
  // even at 100.0.
  const Case cases[] = {
      {std::nullopt, false, 100.0, false}, {1.0, false, 3.0, false}, {1.0, false, 3.01, true},
      {1.0, true, 10.0, false},           {0.0, false, 0.01, true},
  };
  for (const auto& c : cases) EXPECT_EQ(cost_check_due(c.estimate, c.asked, c.cost), c.due) << c.cost;
}

}  // namespace
}  // namespace velk::agent
