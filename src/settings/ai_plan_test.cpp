/*
 * Checks the plan cache and the model choice against one sample plan. The cache test feeds a
 * sequence of states through plan_log and checks stderr and the snapshot after each one. The cache
 * is global, so that test relies on it being empty at the start, and its steps build on each
 * other.
 */
#include "settings/ai_plan.hpp"

#include <gtest/gtest.h>

#include "util/test_tempdir.hpp"

namespace velk::velk_ai {
namespace {

using util::testing::capture_stderr;

AiPlan plan() {
  AiPlan p;
  p.base_url = "https://cloud.test";
  p.token = "session-secret";
  p.providers = {"openrouter", "openai"};
  p.paid_ids = {"openai/gpt-x", "anthropic/claude-y"};
  p.paid_default = "openai/gpt-x";
  p.paid_cheap = "openai/gpt-x-mini";
  return p;
}

TEST(AiPlanCache, LogsOnlyChanges) {
  struct Step {
    std::optional<AiPlan> state;
    std::string log;
  };
  AiPlan changed = plan();
  changed.paid_ids.push_back("new/model");
  AiPlan moved = plan();
  moved.base_url = "https://other.test";
  moved.providers = {"openrouter"};
  const std::string active = "[VELK][AI] VELK AI Pro aktiv über https://cloud.test (openrouter, openai)\n";
  // Order matters, as each expected log depends on the state before it. The changed step adds a
  // paid id, which the message doesn't show, so it expects the same active text again.
  for (const auto& step : std::vector<Step>{
           {std::nullopt, ""},  // nothing known, nothing reported
           {plan(), active},
           {plan(), ""},
           {changed, active},
           {moved, "[VELK][AI] VELK AI Pro aktiv über https://other.test (openrouter)\n"},
           {std::nullopt, "[VELK][AI] VELK AI Pro aus\n"},
           {std::nullopt, ""},
       }) {
    std::string log = capture_stderr([&] { plan_log(step.state); });
    EXPECT_EQ(log, step.log);
    // The sample token must stay out of the output in every step.
    EXPECT_EQ(log.find("session-secret"), std::string::npos);
    EXPECT_EQ(plan_snapshot(), step.state);
  }
}

TEST(AiPlanModel, Choice) {
  AiPlan p = plan();
  for (const auto& [requested, want] : std::vector<std::pair<std::string, std::string>>{
           {"  anthropic/claude-y  ", "anthropic/claude-y"},
           {"auto", "openai/gpt-x-mini"},
           {"", "openai/gpt-x-mini"},
           {"unlisted/model", "openai/gpt-x-mini"},
       }) {
    EXPECT_EQ(cloud_link::ai_plan_model(p, requested), want) << requested;
  }
  // Emptying the two fallbacks in turn walks the chain down to the empty result.
  p.paid_cheap.clear();
  EXPECT_EQ(cloud_link::ai_plan_model(p, "auto"), "openai/gpt-x");
  p.paid_default.clear();
  EXPECT_EQ(cloud_link::ai_plan_model(p, "auto"), "");
}

}  // namespace
}  // namespace velk::velk_ai
