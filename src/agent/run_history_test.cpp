// How much history reaches the model in a chat-agent run: a model whose provider allows the long
// history keeps every step of a long task, one that does not gets the middle steps compressed.
#include <gtest/gtest.h>

#include <string>

#include "agent/run.hpp"
#include "agent/run_harness.hpp"
#include "net/endpoints.hpp"
#include "testkit/stub_server.hpp"

namespace velk::agent {
namespace {

TEST_F(RunHarness, TheHistoryBudgetFollowsWhetherTheModelsProviderAllowsTheLongHistory) {
  struct Case {
    std::string model;
    bool long_history;
  };
  // Neither model has a known context window, so the provider's rule alone sets the budget.
  const std::vector<Case> cases = {{"deepseek/deepseek-chat", true}, {"mistralai/mistral-large", false}};
  // About 35 000 tokens: past the short budget, well inside the long one.
  const std::string goal = "Keep this in mind: " + std::string(105'000, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    testkit::OpenRouterStub router;
    net::endpoints::ScopedOverride route{"openrouter", router.base_url()};
    auto cfg = client_.config();
    cfg.paid_enabled = true;
    cfg.paid_provider = "openrouter";
    cfg.paid_model = c.model;
    cfg.openrouter_key = "or-k";
    cfg.api_keys = {{"openrouter", "or-k"}};
    cfg.pricey_usd_per_m = 0;
    cfg.local_enabled = false;
    client_.set_config(cfg);
    settings_.chat_model = "3:" + c.model;
    for (const char* command : {"echo a", "echo b", "echo c", "echo d"})
      router.push(testkit::json_reply(testkit::chat_answer(react("run_command", command))));
    router.push(testkit::json_reply(testkit::chat_answer(final_answer("done"))));
    start(goal);
    ASSERT_TRUE(wait_end());
    EXPECT_EQ(status_copy(agent_).answer, "done");
    auto requests = router.chat_requests();
    ASSERT_EQ(requests.size(), 5u);
    // The last call comes after four steps: eight messages beyond the task, more than the six
    // that compression keeps.
    std::string last = requests.back().json()["messages"].dump();
    EXPECT_EQ(last.find("[History compressed]") == std::string::npos, c.long_history) << last.substr(0, 2000);
    EXPECT_NE(last.find(std::string(105'000, 'x')), std::string::npos);
  }
}

}  // namespace
}  // namespace velk::agent
