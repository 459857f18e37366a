/*
 * Checks how a task is sorted to the local, free or paid tier, first through the text helpers and
 * then through evaluate_task, route_prompt, route_task and route_code_task. The cases set up keys,
 * paid use and a scripted local server, then read the tier, the model and the wording shown to the
 * user. Several cases change one configuration step by step, and each change counts only after
 * configure has been called again. Expected texts are the English ones.
 */
#include "router/router.hpp"

#include "router/router_test_support.hpp"

namespace velk::router {
namespace {

using testing::RouterTest;

// Scripts just a Gemini model list with one entry. Configuration and the local server's state are
// left to the cases, since availability is what they vary.
class ChooseTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    gemini.push_models(testkit::json_reply(testing::model_list({"gemini-2.5-flash"}, "models/")));
  }
};

TEST(RouteChoice, QuickTasksAndBands) {
  llm_client::set_ui_language("en");
  // Both ways into a quick task: "Hi, how are you" by its greeting and the comma after it, "What
  // time is it?" by its mark alone.
  for (const char* quick : {"hallo", "Hi, how are you", "thanks!", "What time is it?", "你好", "Wie spät ist es？"})
    EXPECT_TRUE(is_quick_task(quick)) << quick;
  // "thank" is no listed greeting, though "thanks" and "thank you" are. The question about Rome
  // has 69 characters, within the limit of 80, and fails because its class is not quick.
  for (const char* not_quick :
       {"", "hallo\nwie geht's", "Write a poem", "thank", "Please explain everything about the long and complex history of Rome?"})
    EXPECT_FALSE(is_quick_task(not_quick)) << not_quick;
  // 80 letters and the mark make 81, one over the length limit.
  std::string q81 = std::string(80, 'a') + "?";
  EXPECT_FALSE(is_quick_task(q81));
  // A question is a quick task only while its class is quick (below 60 weighted characters):
  // 19 Chinese characters and the mark are 58, 20 are 61.
  std::string zh19;
  for (int i = 0; i < 19; ++i) zh19 += "好";
  EXPECT_TRUE(is_quick_task(zh19 + "?"));
  EXPECT_FALSE(is_quick_task(zh19 + "好?"));

  EXPECT_EQ(route_bands_value("4-8"), std::make_pair(std::uint8_t{4}, std::uint8_t{8}));
  // Blanks around either number and a leading plus are accepted.
  EXPECT_EQ(route_bands_value(" +2 - 6 "), std::make_pair(std::uint8_t{2}, std::uint8_t{6}));
  // Wrong order, low below 1, high above 9, no dash, a missing half and numbers over 255: all of
  // them give the default pair.
  for (const char* bad : {"8-4", "0-5", "3-10", "abc", "3-", "300-400"})
    EXPECT_EQ(route_bands_value(bad), std::make_pair(std::uint8_t{3}, std::uint8_t{7})) << bad;

  // The limit is 300 weighted characters. 299 letters stay below it, and 100 Chinese characters at
  // 3 each reach it exactly.
  EXPECT_EQ(code_task_type(std::string(299, 'x')), "code_small");
  std::string zh100;
  for (int i = 0; i < 100; ++i) zh100 += "代";
  EXPECT_EQ(code_task_type(zh100), "code_project");
  EXPECT_EQ(code_task_type(""), "code_small");
}

TEST_F(ChooseTest, ForcedModes) {
  auto cfg = base_config();
  cfg.routing_mode = "local";
  configure(cfg);
  // The server is down, yet tier 1 is expected: forced local mode does not look at availability.
  local_server({}, false);
  RouteDecision d = evaluate_task(client, "Write a long report about Rome");
  EXPECT_EQ(d.tier, 1);
  EXPECT_EQ(d.requested_tier, 1);
  EXPECT_FALSE(d.evaluated);
  EXPECT_EQ(d.reason, "Local only (forced)");

  cfg.routing_mode = "paid";
  cfg.auto_model = true;
  configure(cfg);
  // "hi" would be a quick task in automatic mode. The forced mode is handled earlier, so 3 is
  // still requested and the free tier merely stands in.
  d = evaluate_task(client, "hi");
  EXPECT_EQ(d.tier, 2);
  EXPECT_EQ(d.requested_tier, 3);
  EXPECT_EQ(d.notice, "Paid not available (Paid is disabled) – using the best free model");
  EXPECT_FALSE(d.pricey_allowed);
  cfg.auto_model = false;
  configure(cfg);
  // The allowance is the opposite of auto_model, even while the paid tier cannot be used.
  EXPECT_TRUE(evaluate_task(client, "hi").pricey_allowed);
}

TEST_F(ChooseTest, AutomaticEvaluation) {
  auto cfg = base_config();
  configure(cfg);
  local_server({}, false);  // only free is there
  // 3000 characters would be long enough for the decision model, but with a single route the
  // rating is skipped before that.
  RouteDecision d = evaluate_task(client, std::string(3000, 'x'));
  EXPECT_EQ(d.tier, 2);
  EXPECT_EQ(d.reason, "Only free models available – evaluation skipped");
  EXPECT_FALSE(d.evaluated);

  local_server({"llama3"});
  d = evaluate_task(client, "Hi, how are you");
  EXPECT_EQ(d.kind, "quick");
  // Free comes before local for quick tasks, so tier 2 is right although llama3 is available.
  EXPECT_EQ(d.tier, 2);
  EXPECT_EQ(d.reason, "Short, simple request – answered directly without a rating");
  d = evaluate_task(client, std::nullopt);
  EXPECT_EQ(d.reason, "Without evaluation");

  // A normal task (complexity 5 with bands 3-7): band 2, free.
  d = evaluate_task(client, "Fix the bug in my python script: it crashes with a traceback");
  EXPECT_TRUE(d.evaluated);
  EXPECT_EQ(d.evaluator_model, "Regeln");
  EXPECT_EQ(d.requested_tier, 2);
  EXPECT_EQ(d.tier, 2);
  EXPECT_EQ(d.kind, "code");
  EXPECT_EQ(d.task_type, "code_debug");
  EXPECT_EQ(d.notice, "Complex task – using free model");
  // A small job stays local; band 3 without paid falls back to free with the paid-off notice.
  d = evaluate_task(client, "Write a poem");
  EXPECT_EQ(d.tier, 1);
  EXPECT_FALSE(d.notice);
  // Requested 3 and served by 2: the gap between the two fields is what selects the paid-off
  // notice.
  d = evaluate_task(client, "Build me a game from scratch");
  EXPECT_EQ(d.requested_tier, 3);
  EXPECT_EQ(d.tier, 2);
  EXPECT_EQ(d.notice, "Complex task – paid not enabled, using the best free model");

  // Bands 4-8: complexity 5 is band 2, 9 is band 3.
  cfg.route_bands = "4-8";
  configure(cfg);
  EXPECT_EQ(evaluate_task(client, "Fix the bug in my python script: it crashes with a traceback").requested_tier, 2);

  // Desktop work in band 1 with a local model that cannot see: the cloud takes it.
  cfg.route_bands = "8-9";
  configure(cfg);
  d = evaluate_task(client, "open the window");
  EXPECT_EQ(d.kind, "vision");
  EXPECT_EQ(d.requested_tier, 2);
  // The remark is appended to the reason given by the rules, so only the end is compared.
  EXPECT_TRUE(d.reason.ends_with(" · desktop work needs a model that can see the screen")) << d.reason;

  // Only local: band 3 runs locally with the cloud notice.
  cfg.route_bands = "3-7";
  // Both key settings are emptied to take away the cloud routes; the local server set up earlier
  // still answers.
  cfg.api_keys.clear();
  cfg.openrouter_key.clear();
  configure(cfg);
  d = evaluate_task(client, "Build me a game from scratch");
  EXPECT_EQ(d.tier, 1);
  EXPECT_EQ(d.notice, "Cloud not available – using local model");
}

TEST_F(ChooseTest, EffortRoutes) {
  auto cfg = base_config();
  cfg.paid_enabled = true;
  cfg.paid_provider = "openrouter";
  cfg.paid_model = "openai/gpt-4.1";
  cfg.pricey_usd_per_m = 0;
  configure(cfg);
  local_server({"llama3"});
  // The rating picks paid, then medium lowers the tier to 2 and drops the notice, while
  // requested_tier stays at 3.
  RouteDecision d = route_task(client, "Build me a game from scratch", "medium");
  EXPECT_EQ(d.tier, 2);
  EXPECT_EQ(d.requested_tier, 3);
  EXPECT_EQ(d.max_tier, 2);
  EXPECT_FALSE(d.notice);
  EXPECT_EQ(d.target_tier, d.tier);
  // Low effort turns other kinds into "quick" but leaves vision alone. The next call shows the
  // change on a code task.
  d = route_task(client, "open the window and click", "low");
  EXPECT_EQ(d.kind, "vision");
  d = route_task(client, "Fix the bug in my python script: it crashes with a traceback", "low");
  EXPECT_EQ(d.kind, "quick");
  // Complexity 5 falls in band 2, which would mean free; xhigh lifts both tier fields to 3.
  d = route_task(client, "Fix the bug in my python script: it crashes with a traceback", "xhigh");
  EXPECT_EQ(d.tier, 3);
  EXPECT_EQ(d.requested_tier, 3);
  EXPECT_EQ(d.model, "openai/gpt-4.1");
  EXPECT_EQ(d.notice, "Complex task – using paid model");
  // Band 1 is below the limit for lifting, so the poem stays local despite paid being available.
  d = route_task(client, "Write a poem", "xhigh");
  EXPECT_EQ(d.tier, 1);

  cfg.paid_enabled = false;
  configure(cfg);
  d = route_task(client, "Design the architecture of a trading system", "ultra");
  EXPECT_EQ(d.notice, "Ultra needs a paid model (Paid is disabled) – working without one.");
  // Not automatic: no effort handling.
  cfg.routing_mode = "free";
  configure(cfg);
  EXPECT_EQ(route_task(client, "Write a poem", "ultra").reason, "Free models only");
}

TEST_F(ChooseTest, CodeRoutes) {
  auto cfg = base_config();
  configure(cfg);
  local_server({"llama3"});
  // An unknown effort such as "turbo" must behave exactly like "medium", including the effort that
  // is reported back.
  for (const char* effort : {"", "turbo", "medium"}) {
    RouteDecision d = route_code_task(client, "rename the variable", effort);
    EXPECT_EQ(d.effort, "medium") << effort;
    EXPECT_EQ(d.reason, "Effort medium: the best free coding model");
    EXPECT_EQ(d.max_tier, 2);
    EXPECT_EQ(d.kind, "code");
    // Medium goes by availability alone and never calls evaluate_task.
    EXPECT_FALSE(d.evaluated);
  }
  // The same poem stays on tier 1 in a chat, as its complexity is in band 1.
  RouteDecision high = route_code_task(client, "Write a poem", "high");
  EXPECT_EQ(high.tier, 2);  // code turns leave the local model when a free one exists
  cfg.routing_mode = "local";
  configure(cfg);
  RouteDecision local = route_code_task(client, "rename it", "high");
  EXPECT_EQ(local.tier, 1);
  // Local mode also caps the tier, so "high" cannot lead to the cloud.
  EXPECT_EQ(local.max_tier, 1);
  EXPECT_EQ(local.task_type, "code_small");
}

// A user whose only route is a paid key with paid models on gets answers on every effort, in the
// chat and in code sessions; with a free or local route beside it, low and medium keep to those.
TEST_F(ChooseTest, APaidKeyAloneServesEveryEffort) {
  // Built from scratch instead of from base_config, so that no free provider's key slips in and
  // paid is truly the only route.
  llm_client::ModelConfig cfg;
  cfg.ollama_base_url = ollama.base_url();
  cfg.paid_enabled = true;
  cfg.paid_provider = "openai";
  cfg.paid_model = "openai/gpt-4.1";
  cfg.provider_keys = {{"openai", "sk-openai"}};
  cfg.api_keys = {{"openai", "sk-openai"}};
  cfg.paid_key = cfg.paid_api_key = "sk-openai";
  cfg.pricey_usd_per_m = 0;
  configure(cfg);
  local_server({}, false);
  for (const char* effort : {"low", "medium", "high", "xhigh"}) {
    RouteDecision chat = route_task(client, "Write a short note to my landlord about the heating", effort);
    EXPECT_EQ(chat.tier, 3) << effort;
    EXPECT_EQ(chat.model, "openai/gpt-4.1") << effort;
    // 0 means no cap was set, as with high and xhigh; low and medium raise theirs to 3 here. The
    // cast makes the number print as a number, since a std::uint8_t would print as a character.
    EXPECT_TRUE(chat.max_tier == 0 || chat.max_tier == 3) << effort << " " << int(chat.max_tier);
  }
  for (const char* effort : {"", "low", "medium", "high", "xhigh"}) {
    RouteDecision code = route_code_task(client, "rename the variable", effort);
    EXPECT_EQ(code.tier, 3) << effort;
    EXPECT_EQ(code.model, "openai/gpt-4.1") << effort;
    EXPECT_TRUE(code.max_tier == 0 || code.max_tier == 3) << effort << " " << int(code.max_tier);
  }
  // The reason names the single route instead of promising a free coding model.
  EXPECT_EQ(route_code_task(client, "rename the variable", "medium").reason, "Only paid models available");

  // A local model beside it: low and medium stay off the paid route.
  cfg.local_model = "llama3";
  configure(cfg);
  local_server({"llama3"});
  EXPECT_EQ(route_code_task(client, "rename the variable", "medium").tier, 1);
  // With a second route the cap is back at 2, which keeps later choices off the paid models too.
  EXPECT_EQ(route_code_task(client, "rename the variable", "medium").max_tier, 2);
  EXPECT_NE(route_task(client, "Write a short note to my landlord about the heating", "low").tier, 3);
}

TEST_F(ChooseTest, SharedNetworkOnly) {
  env.mesh_running = [] { return true; };
  env.mesh_shared_only = [] { return true; };
  set_environment(env);
  configure(base_config());
  // The shared decision is returned before any candidates are gathered, so tier 2 comes without a
  // model name.
  RouteDecision d = route_prompt(client, "Summarize this article for me please");
  EXPECT_EQ(d.mode, "shared");
  EXPECT_EQ(d.tier, 2);
  EXPECT_EQ(d.model, "");
  EXPECT_EQ(d.reason, "Only Poolnet: a model of the shared network");
  EXPECT_EQ(d.notice, d.reason);
  llm_client::TaskValues tv;
  tv.private_task = true;
  llm_client::TaskScope scope(tv);
  // With everything else unchanged, the private mark alone brings normal routing back.
  EXPECT_NE(route_prompt(client, "hi").mode, "shared");
}

}  // namespace
}  // namespace velk::router
