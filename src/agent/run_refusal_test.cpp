// A request the provider refuses as it is (413, 422) fails the same way at every attempt: the
// chat agent's turn ends after the one request with the refusal's own words, not after retries
// with waits as an unreachable model.
#include <gtest/gtest.h>

#include <string>

#include "agent/run.hpp"
#include "agent/run_harness.hpp"
#include "net/endpoints.hpp"
#include "testkit/stub_server.hpp"

namespace velk::agent {
namespace {

TEST_F(RunHarness, ARequestRefusedAsItIsEndsTheTurnWithItsOwnWords) {
  for (int status : {413, 422}) {
    SCOPED_TRACE(status);
    testkit::OpenRouterStub router;
    net::endpoints::ScopedOverride route{"openrouter", router.base_url()};
    auto cfg = client_.config();
    cfg.paid_enabled = true;
    cfg.paid_provider = "openrouter";
    cfg.paid_model = "openai/gpt-4.1";
    cfg.openrouter_key = "or-k";
    cfg.api_keys = {{"openrouter", "or-k"}};
    cfg.pricey_usd_per_m = 0;
    cfg.local_enabled = false;
    client_.set_config(cfg);
    settings_.chat_model = "3:openai/gpt-4.1";
    router.push(testkit::json_reply({{"error", {{"message", "The request holds a part the model refuses"}}}}, status));
    // What a retry would get: a turn that retried would end "done".
    router.push(testkit::json_reply(testkit::chat_answer(final_answer("done"))));
    start("Say something");
    ASSERT_TRUE(wait_end());
    const auto s = status_copy(agent_);
    EXPECT_NE(s.answer, "done");
    EXPECT_NE(s.answer.find("refuses"), std::string::npos) << s.answer;
    EXPECT_EQ(s.answer.find("unreachable"), std::string::npos) << s.answer;
    EXPECT_EQ(router.chat_requests().size(), 1u);
  }
}

}  // namespace
}  // namespace velk::agent
