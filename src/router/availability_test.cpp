/*
 * Checks the availability rows tier by tier, with the exact texts the user reads. The fixture
 * supplies a client, a clock moved by hand and a local server that counts its questions in
 * local_asked. Limits and spend are reached by writing into the client's state, not by making
 * calls. The last test blocks the local server behind a gate, to show what the menu path answers
 * while the question is still open.
 */
#include "router/availability.hpp"

#include "router/router_test_support.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "llm_client/test_support.hpp"
#include "util/tasks.hpp"

namespace velk::router {
namespace {

using testing::RouterTest;

class AvailabilityTest : public RouterTest {};

TEST_F(AvailabilityTest, FreeTier) {
  llm_client::ModelConfig none;
  // A bare configuration with the local tier off, so the free tier is judged with no provider
  // connected.
  none.local_enabled = false;
  configure(none);
  auto a = tier_availability(client);
  EXPECT_FALSE(a.free);
  EXPECT_EQ(a.free_reason, "No free provider connected");
  EXPECT_EQ(openrouter.requests_to(testkit::kOpenRouterModelsPath).size(), 0u);  // the list is not fetched

  auto cfg = base_config();
  cfg.api_keys.erase("gemini");
  configure(cfg);
  EXPECT_TRUE(tier_availability(client).free);
  // The shared day bucket of OpenRouter's free models is used up: free is off until midnight UTC.
  {
    auto& b = client.state().ledger.buckets["openrouter:free"];
    // The bucket is filled to its daily 50 by hand, and the day is set with it so that the count
    // belongs to the test's date.
    b.day = "2025-10-06";
    b.today = 50;
  }
  a = tier_availability(client);
  EXPECT_FALSE(a.free);
  EXPECT_EQ(a.free_reason, "Daily limit reached (50/50) – available again at 00:00");
  // A per-minute wait keeps the tier available.
  client.state().ledger.buckets["openrouter:free"].today = 0;
  // The same provider, but a bucket of one model. Twenty calls at the present moment fill its
  // minute while the daily count is back at 0.
  auto& minute = client.state().ledger.buckets["openrouter:free/nvidia/nemotron-3-ultra-550b-a55b:free"];
  minute.day = "2025-10-06";
  for (int i = 0; i < 20; ++i) minute.recent.emplace_back(clock.now(), 10);
  EXPECT_TRUE(tier_availability(client).free);
}

// Walks through the local reasons in the order the code tests them: switched off, no model chosen,
// server down, model missing, then available.
TEST_F(AvailabilityTest, LocalTierAndItsCache) {
  auto cfg = base_config();
  cfg.local_enabled = false;
  cfg.local_model = "";
  configure(cfg);
  EXPECT_EQ(tier_availability(client).local_reason, "Local AI is switched off");
  cfg.local_enabled = true;
  configure(cfg);
  EXPECT_EQ(tier_availability(client).local_reason, "No local model selected");
  cfg.local_model = "llama3";
  configure(cfg);
  local_server({}, false);
  auto a = tier_availability(client);
  EXPECT_FALSE(a.local);
  EXPECT_EQ(a.local_reason, "Ollama is not running");
  EXPECT_EQ(a.local_model, "llama3");
  local_server({"qwen3:8b"});
  EXPECT_EQ(tier_availability(client).local_reason, "llama3 is not installed");
  // The name differs from "llama3" in case and tag and must still count as installed.
  local_server({"LLAMA3:latest"});
  EXPECT_TRUE(tier_availability(client).local);
  EXPECT_TRUE(client.state().local_available.load());
  int asked = local_asked.load();
  // Three seconds is the last age at which the cached answer is served; one more second makes it
  // stale and costs one question.
  clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(tier_availability(client).local);
  EXPECT_EQ(local_asked.load(), asked);  // the cached answer, no question
  clock.advance(std::chrono::seconds(1));
  tier_availability(client);
  EXPECT_EQ(local_asked.load(), asked + 1);
  // The answer is fresh here, so the extra question comes from the reset alone.
  forget_local_status();
  tier_availability(client);
  EXPECT_EQ(local_asked.load(), asked + 2);
}

// Each step removes the obstacle just reported and so uncovers the next one in the code's order.
TEST_F(AvailabilityTest, PaidTierRows) {
  auto cfg = base_config();
  configure(cfg);
  EXPECT_EQ(tier_availability(client).paid_reason, "Paid is disabled");
  cfg.paid_enabled = true;
  cfg.paid_model = "";
  configure(cfg);
  EXPECT_EQ(tier_availability(client).paid_reason, "No paid model selected");
  cfg.paid_model = "openai/gpt-4.1";
  cfg.paid_provider = "openai";
  configure(cfg);
  EXPECT_EQ(tier_availability(client).paid_reason, "No API key for openai");
  cfg.api_keys["openai"] = "sk";
  cfg.paid_budget_usd = 10;
  configure(cfg);
  // Exactly the budget, not above it: reaching it already closes the tier.
  client.state().spend.spent_usd = 10;
  client.state().spend.month = "2025-10";
  client.state().spend.day = "2025-10-06";
  EXPECT_EQ(tier_availability(client).paid_reason, "Monthly budget of 10.00 USD reached");
  cfg.paid_budget_usd = 0;  // no monthly budget: never the monthly text
  cfg.paid_daily_budget_usd = 2;
  configure(cfg);
  // The monthly amount of 10 is still stored from above, but with a monthly budget of 0 it no
  // longer counts, so the daily text shows.
  client.state().spend.day_spent_usd = 2.5;
  EXPECT_EQ(tier_availability(client).paid_reason,
            "Daily budget used up: 2.50 of 2.00 USD spent today – paid models are paused until tomorrow.");
  cfg.paid_daily_budget_usd = 0;
  configure(cfg);
  EXPECT_TRUE(tier_availability(client).paid);
  llm_client::set_ui_language("de");
  cfg.paid_daily_budget_usd = 2;
  configure(cfg);
  EXPECT_EQ(tier_availability(client).paid_reason,
            "Tagesbudget aufgebraucht: heute 2.50 von 2.00 USD ausgegeben – Bezahlmodelle pausieren bis morgen.");
  // The language is global to the process; left on German it would change the texts other tests
  // expect.
  llm_client::set_ui_language("en");
}

TEST_F(AvailabilityTest, WhichModelsAndTheSharedNetwork) {
  auto cfg = base_config();
  cfg.paid_enabled = true;
  cfg.paid_provider = "openrouter";
  cfg.paid_model = "openai/gpt-4.1";
  cfg.model_source = {"local", "free"};
  configure(cfg);
  local_server({"llama3"});
  auto a = tier_availability(client);
  // The setup misses nothing but the source "paid" in the list, and the reason names that choice.
  EXPECT_FALSE(a.paid);
  EXPECT_EQ(a.paid_reason, "not chosen under “Which models”");
  EXPECT_TRUE(a.local);
  // Compared as text, so the order of the keys is checked as well.
  EXPECT_EQ(availability_to_json(a).dump(),
            R"({"local":true,"local_model":"llama3","local_reason":"","free":true,"free_reason":"","paid":false,)"
            R"("paid_reason":"not chosen under “Which models”"})");

  // Closes all three tiers by choice; a priced offer of the shared network then opens paid again
  // and clears its reason.
  cfg.model_source = {"shared"};
  configure(cfg);
  env.mesh_running = [] { return true; };
  env.mesh_enabled = [] { return true; };
  env.mesh_priced_models = [] { return std::vector<SharedModel>{testing::offer("m1", "M1")}; };
  set_environment(env);
  a = tier_availability(client);
  EXPECT_TRUE(a.paid);
  EXPECT_EQ(a.paid_reason, "");
  EXPECT_FALSE(a.free);
  // Local routing rules the shared network out even though its offer is still there.
  cfg.routing_mode = "local";
  configure(cfg);
  EXPECT_FALSE(tier_availability(client).paid);
}

// The window's menus look at the local tier without waiting for the server: a silent server
// leaves them with the last status (none yet: not running), one question runs beside them, and
// its answer, when it differs, tells the menus to read again.
TEST_F(AvailabilityTest, TheWindowsLookAnswersFromTheLastStatusAndAsksBesideIt) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared ownership: the environment keeps the function below, and a background task may be
  // inside it, so the gate must not depend on this scope alone.
  auto gate = std::make_shared<Gate>();
  env.local_models = [this, gate](const std::string&, std::chrono::milliseconds)
      -> std::expected<std::vector<std::string>, std::string> {
    // Counted before the wait, so the test can see that a question has begun while it is still
    // blocked. The 60 seconds below keep a failing test from hanging for good.
    ++local_asked;
    std::unique_lock lock(gate->m);
    gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
    if (!running_) return std::unexpected(std::string("refused"));
    return installed_;
  };
  set_environment(env);
  auto release = [gate](bool value) {
    {
      std::lock_guard lock(gate->m);
      gate->open = value;
    }
    gate->cv.notify_all();
  };
  auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  llm_client::testing::EventLog events;
  configure(base_config());
  local_server({"llama3:latest"});

  // Each call gives up after its short head start and reports "not running". The later two find a
  // question under way and must not start their own.
  for (int i = 0; i < 3; ++i) {
    auto a = tier_availability(client, LocalCheck::known);
    EXPECT_FALSE(a.local);
    EXPECT_EQ(a.local_reason, "Ollama is not running");
  }
  // The question runs beside the calls: wait for it to start, then see that it is the only one.
  ASSERT_TRUE(wait_for([&] { return local_asked.load() >= 1; }));
  EXPECT_EQ(local_asked.load(), 1) << "one question at a time";
  release(true);
  // Waits for the event and not for the count: it is sent after the status is stored, so the next
  // call is sure to see the new answer.
  ASSERT_TRUE(wait_for([&] { return events.llm("model_lists").size() == 1; }));
  EXPECT_TRUE(tier_availability(client, LocalCheck::known).local);
  EXPECT_EQ(local_asked.load(), 1) << "the fresh answer serves its three seconds";

  // Stale: the last answer stands while the server, now silent and then down, is asked again.
  release(false);
  // Changed while the gate is shut and no question is under way, so the next one is the first to
  // see the server down.
  running_ = false;
  // Four seconds are past the limit of three: both calls return the old answer, since one is known
  // for this server and model, and together start one new question.
  clock.advance(std::chrono::seconds(4));
  EXPECT_TRUE(tier_availability(client, LocalCheck::known).local);
  EXPECT_TRUE(tier_availability(client, LocalCheck::known).local);
  ASSERT_TRUE(wait_for([&] { return local_asked.load() >= 2; }));
  EXPECT_EQ(local_asked.load(), 2);
  release(true);
  ASSERT_TRUE(wait_for([&] { return events.llm("model_lists").size() == 2; }));
  EXPECT_EQ(tier_availability(client, LocalCheck::known).local_reason, "Ollama is not running");
  // The same answer again tells nobody.
  clock.advance(std::chrono::seconds(4));
  tier_availability(client, LocalCheck::known);
  // No event is expected this time, so there is nothing to wait for but the end of the task
  // itself. After it the count of 3 is final and the number of events can be compared.
  ASSERT_TRUE(util::wait_all(std::chrono::seconds(60)));
  EXPECT_EQ(local_asked.load(), 3);
  EXPECT_EQ(tier_availability(client, LocalCheck::known).local_reason, "Ollama is not running");
  EXPECT_EQ(events.llm("model_lists").size(), 2u);
}

}  // namespace
}  // namespace velk::router
