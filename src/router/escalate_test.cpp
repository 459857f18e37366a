#include "router/router.hpp"

#include "route_store/route_memory.hpp"
#include "router/router_test_support.hpp"

namespace velk::router {
namespace {

using testing::RouterTest;

class EscalateTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    gemini.push_models(testkit::json_reply(testing::model_list({"gemini-2.5-flash", "gemma-3-27b-it"}, "models/")));
    cfg.api_keys = {{"gemini", "gk"}, {"openai", "sk"}};
    cfg.local_model = "llama3";
    cfg.free_model = "gemini:gemini-2.5-flash";
    cfg.paid_enabled = true;
    cfg.paid_provider = "openai";
    cfg.paid_model = "openai/gpt-4.1";
    cfg.paid_api_key = "sk";
    cfg.pricey_usd_per_m = 0;
    configure(cfg);
    local_server({"llama3"});
  }
  RouteDecision decision(std::string mode, std::uint8_t tier, std::string model) {
    RouteDecision d;
    d.mode = std::move(mode);
    d.tier = tier;
    d.target_tier = tier;
    d.model = std::move(model);
    d.kind = "general";
    d.task_type = "chat";
    d.complexity = 5;
    return d;
  }
  llm_client::ModelConfig cfg;
};

TEST_F(EscalateTest, AutomaticRoutingMovesUpATier) {
  RouteDecision d = decision("auto", 1, "llama3");
  EXPECT_TRUE(escalate({"llama3"}, "gave up", client, d));
  EXPECT_EQ(d.tier, 2);
  EXPECT_EQ(d.target_tier, 2);
  EXPECT_EQ(d.model, "gemini:gemini-2.5-flash");
  EXPECT_EQ(d.notice, "Tier “Local” is stuck (gave up) – tier “Free” takes over");
  // The failure was counted in the route memory.
  EXPECT_EQ(route_memory::learned_count(), 2u);

  RouteDecision free = decision("auto", 2, "gemini:gemini-2.5-flash");
  EXPECT_TRUE(escalate({"gemini:gemini-2.5-flash"}, "3 failures in a row", client, free));
  EXPECT_EQ(free.tier, 3);
  EXPECT_EQ(free.model, "openai/gpt-4.1");
  EXPECT_EQ(free.notice, "Tier “Free” is stuck (3 failures in a row) – tier “Paid” takes over");
}

TEST_F(EscalateTest, StayingOnTheTier) {
  // Mode "free" never moves to paid: a stronger free model takes over, or nothing changes.
  RouteDecision d = decision("free", 2, "gemini:gemini-2.5-flash");
  EXPECT_TRUE(escalate({"gemini:gemini-2.5-flash"}, "gave up", client, d));
  EXPECT_EQ(d.tier, 2);
  EXPECT_EQ(d.model, "gemini:gemma-3-27b-it");
  EXPECT_EQ(d.notice, "A stronger model takes over: gemini:gemma-3-27b-it (gave up)");
  RouteDecision stuck = decision("free", 2, "gemini:gemma-3-27b-it");
  EXPECT_FALSE(escalate({"gemini:gemini-2.5-flash", "gemini:gemma-3-27b-it"}, "gave up", client, stuck));
  EXPECT_EQ(stuck.model, "gemini:gemma-3-27b-it");

  // max_tier 2: no paid step, a stronger free model instead.
  RouteDecision capped = decision("auto", 2, "gemini:gemini-2.5-flash");
  capped.max_tier = 2;
  EXPECT_TRUE(escalate({"gemini:gemini-2.5-flash"}, "gave up", client, capped));
  EXPECT_EQ(capped.tier, 2);
  EXPECT_EQ(capped.model, "gemini:gemma-3-27b-it");

  // On the paid tier a premium task moves to the configured paid model.
  RouteDecision paid = decision("paid", 3, "openai/gpt-4.1-mini");
  EXPECT_TRUE(escalate({"openai/gpt-4.1-mini"}, "gave up", client, paid));
  EXPECT_EQ(paid.model, "openai/gpt-4.1");
}

TEST_F(EscalateTest, APriceCapThatSendsThePaidStepBackRestoresTheDecision) {
  cfg.pricey_usd_per_m = 0.01;  // no paid model is that cheap: the cap sends the paid step to the free pick
  configure(cfg);
  RouteDecision d = decision("auto", 2, "gemini:gemini-2.5-flash");
  // The free pick is a model that was tried already: the decision is put back, and the same-tier
  // step finds no untried free model either.
  EXPECT_FALSE(escalate({"gemini:gemini-2.5-flash", "gemini:gemma-3-27b-it"}, "gave up", client, d));
  EXPECT_EQ(d.tier, 2);
  EXPECT_EQ(d.model, "gemini:gemini-2.5-flash");
  EXPECT_FALSE(d.notice);
}

}  // namespace
}  // namespace velk::router
