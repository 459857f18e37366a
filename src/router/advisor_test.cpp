/*
 * Pins down the text the advisor's model gets to read and the limits around the call. The first
 * test works on the pure text functions alone; the others run consult against the fixture's client
 * and its fake OpenRouter server, where each pushed reply answers one call. Spend is written
 * straight into the client's state to place a run just below or above the budget gate.
 */
#include "router/advisor.hpp"

#include "llm_client/task_scope.hpp"
#include "router/router_test_support.hpp"

namespace velk::advisor {
namespace {

using router::testing::RouterTest;

TEST(Advisor, CondensedState) {
  AdvisorBrief b;
  b.goal = "  Ship the release  ";
  b.plan = "   ";
  // More entries than the state keeps: of 9 errors the last 6 stay, so error 4 is the first shown,
  // and of 55 files the first 40.
  for (int i = 1; i <= 9; ++i) b.errors.push_back("error " + std::to_string(i));
  for (int i = 1; i <= 55; ++i) b.changed_files.push_back("f" + std::to_string(i));
  b.steps = {"one", " two "};
  std::string s = condensed_state(b, 1);
  EXPECT_TRUE(s.starts_with("# Why you are asked\nThe agent's own check of its result said FAILED.\n\n# Goal\nShip the release\n"));
  EXPECT_EQ(s.find("# Plan"), std::string::npos);
  EXPECT_EQ(s.find("- error 3\n"), std::string::npos);
  EXPECT_NE(s.find("# Last errors\n- error 4\n"), std::string::npos);
  EXPECT_NE(s.find("f40\n"), std::string::npos);
  EXPECT_EQ(s.find("f41"), std::string::npos);
  // The last trim of the whole state takes the closing newline away, and each step is trimmed by
  // itself.
  EXPECT_TRUE(s.ends_with("# Last steps\n- one\n- two"));

  EXPECT_EQ(cut_middle("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(cut_middle("abcdefghijk", 9), "abcdef\n…[2 characters truncated]…\nijk");
}

class AdvisorCall : public RouterTest {};

TEST_F(AdvisorCall, TheBudgetGate) {
  auto c = base_config();
  c.paid_budget_usd = 10;
  configure(c);
  client.state().spend.month = "2025-10";
  client.state().spend.day = "2025-10-06";
  // Leaves 0.10 of 10 USD, under the 0.15 the gate asks for. The empty request list then proves
  // that the refusal comes before any model is called.
  client.state().spend.spent_usd = 9.90;
  auto r = consult(client, AdvisorBrief{"goal", "", {}, {}, {}}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The advisor was skipped: the monthly budget would not cover it.");
  EXPECT_TRUE(openrouter.chat_requests().empty());
}

TEST_F(AdvisorCall, AsksARoutedModelWithThePurpose) {
  auto c = base_config();
  c.api_keys.erase("gemini");
  c.paid_budget_usd = 10;
  configure(c);
  client.state().spend.month = "2025-10";
  client.state().spend.day = "2025-10-06";
  // Leaves 0.20, just enough to pass the gate.
  client.state().spend.spent_usd = 9.80;
  openrouter_models(std::vector<nlohmann::json>{testkit::openrouter_model("a/free:free", "0", "0")});
  openrouter.push(testkit::json_reply(testkit::chat_answer("  Run the tests first, then fix the import.  ")));
  auto r = consult(client, AdvisorBrief{"Fix the build", "", {"ImportError"}, {}, {}}, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Run the tests first, then fix the import.");
  auto sent = openrouter.chat_requests().back().json();
  EXPECT_DOUBLE_EQ(sent["temperature"].get<double>(), 0.2);
  EXPECT_EQ(sent["max_tokens"], 450);
  std::string system = sent["messages"][0]["content"].is_string() ? sent["messages"][0]["content"].get<std::string>()
                                                                   : sent["messages"][0]["content"][0]["text"].get<std::string>();
  // The length in bytes of the system prompt; a change of its wording that alters the length has
  // to change this number too.
  EXPECT_EQ(system.size(), 467u);
  // Advice longer than the 150 words asked for is cut there.
  std::string two_hundred;
  // The words run from w0 to w199, so the 150th and last one kept is w149.
  for (int i = 0; i < 200; ++i) two_hundred += "w" + std::to_string(i) + " ";
  openrouter.push(testkit::json_reply(testkit::chat_answer(two_hundred)));
  auto limited = consult(client, AdvisorBrief{"Fix the build", "", {}, {}, {}}, 0);
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_TRUE(limited->ends_with("w149 …")) << *limited;
  // Blanks alone trim down to nothing, which consult reports as a failure.
  openrouter.push(testkit::json_reply(testkit::chat_answer("   ")));
  auto empty = consult(client, AdvisorBrief{"Fix the build", "", {}, {}, {}}, 2);
  EXPECT_FALSE(empty);
}

}  // namespace
}  // namespace velk::advisor
