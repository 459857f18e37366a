// The model lists follow the hosted plan in the running program: when the plan starts supplying
// model access (sign-in with the choice "velk") and when it stops (the choice "own"), OpenRouter's
// model list and the free providers' lists are fetched again, past their hour's cache; and a saved
// free provider's key fetches that provider's list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "process/stub_cloud_fixture.hpp"
#include "testkit/provider_stubs.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class PlanCatalogues : public testing::StubCloudProgram {
 protected:
  // List requests so far: OpenRouter's (at its own address or through the plan's) and Gemini's.
  std::size_t openrouter_lists() const {
    std::size_t n = openrouter_.requests_to(testkit::kOpenRouterModelsPath).size();
    for (const auto& r : stub_.requests())
      if (r.path.starts_with("/api/ai/v1/openrouter/") && r.path.ends_with("/models")) ++n;
    return n;
  }
  std::size_t gemini_lists() const { return gemini_.model_requests().size(); }
  // Waits until both lists were asked for after the counts `openrouter` and `gemini`.
  bool refetched(std::size_t openrouter, std::size_t gemini) const {
    return testing::wait_until([&] { return openrouter_lists() > openrouter && gemini_lists() > gemini; }, 60s);
  }

  // Starts the program with OpenRouter at `openrouter`, Gemini at its stub (which lists one model)
  // and the other free providers at a closed port.
  void start(const std::string& openrouter, pid_t& pid) {
    gemini_.on("GET", gemini_.models_path(), [](const testkit::RecordedRequest&) {
      return testkit::json_reply({{"data", json::array({{{"id", "gemini-2.5-flash"}}})}});
    });
    env_.push_back("VELK_ENDPOINT_OPENROUTER=" + openrouter);
    env_.push_back("VELK_ENDPOINT_GEMINI=" + gemini_.base_url());
    for (const char* name : {"CEREBRAS", "MISTRAL", "GITHUB"}) env_.push_back(std::string("VELK_ENDPOINT_") + name + "=http://127.0.0.1:9");
    pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    ASSERT_GT(pid, 0);
  }

  testkit::OpenRouterStub openrouter_;
  testkit::FreeProviderStub gemini_{"gemini"};
};

TEST_F(PlanCatalogues, TheStartAndTheEndOfTheHostedPlanFetchBothModelListsAgain) {
  ASSERT_NO_FATAL_FAILURE(make_home("velk-plan-lists", true));
  use_stub_cloud();
  stub_.serve_account();
  stub_.with_account([](auto& a) {
    a.me = {{"plan", "ai_pro"}, {"email", "ada@example.org"}};
    a.ai_status = {{"active", true}, {"plan", "ai_pro"}, {"providers", {"openrouter"}}};
  });
  openrouter_.on("GET", testkit::kOpenRouterModelsPath, [](const testkit::RecordedRequest&) {
    return testkit::openrouter_models_reply({testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576, 5)});
  });
  stub_.on_prefix("GET", "/api/ai/v1/openrouter/", [](const testkit::RecordedRequest&) {
    return testkit::openrouter_models_reply({testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576, 5)});
  });
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(start(openrouter_.base_url(), pid));
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(stdout_path());
  // A free key of the user's own, and the choice of the plan for model access once there is one.
  invoke(*page, "set_settings", {{"patch", {{"api_keys", {{"gemini", "g-key"}}}, {"ai_source", "velk"}, {"notifications", false}}}});

  // Signed in: the plan starts supplying model access.
  std::size_t openrouter = openrouter_lists(), gemini = gemini_lists();
  ASSERT_TRUE(log_in(*page));
  ASSERT_TRUE(wait_until([&] { return invoke(*page, "velk_ai_status")["source"] == "velk"; }, 60s))
      << invoke(*page, "velk_ai_status").dump();
  EXPECT_TRUE(wait_until([&] { return openrouter_lists() > openrouter; }, 60s)) << "no OpenRouter list after the plan started";

  // The user takes their own keys again: the plan ends, both lists come anew.
  openrouter = openrouter_lists();
  gemini = gemini_lists();
  invoke(*page, "set_settings", {{"patch", {{"ai_source", "own"}}}});
  EXPECT_TRUE(refetched(openrouter, gemini)) << "OpenRouter lists " << openrouter_lists() << " (before " << openrouter
                                             << "), Gemini lists " << gemini_lists() << " (before " << gemini << ")";

  // The same choice again is no change: OpenRouter's list, which only a plan change fetches past
  // its cache, is not asked for again. (The free providers' lists are not counted here: a saved
  // key fetches its provider's list beside the call, and that fetch may land late.)
  openrouter = openrouter_lists();
  invoke(*page, "set_settings", {{"patch", {{"notifications", false}}}});
  EXPECT_EQ(post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(openrouter_lists(), openrouter);
}

// A plan that changes while it goes on supplying model access (here it takes on Gemini as well)
// changes the addresses the lists come from: both lists are fetched again at once, Gemini's now
// through the plan, instead of the cached ones being kept for their hour.
TEST_F(PlanCatalogues, APlanThatChangesWhileInUseFetchesBothModelListsAgain) {
  ASSERT_NO_FATAL_FAILURE(make_home("velk-plan-change", true));
  use_stub_cloud();
  stub_.serve_account();
  stub_.with_account([](auto& a) {
    a.me = {{"plan", "ai_pro"}, {"email", "ada@example.org"}};
    a.ai_status = {{"active", true}, {"plan", "ai_pro"}, {"providers", {"openrouter"}}};
  });
  openrouter_.on("GET", testkit::kOpenRouterModelsPath, [](const testkit::RecordedRequest&) {
    return testkit::openrouter_models_reply({testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576, 5)});
  });
  stub_.on_prefix("GET", "/api/ai/v1/", [](const testkit::RecordedRequest& r) {
    if (r.path.starts_with("/api/ai/v1/gemini/"))
      return testkit::json_reply({{"data", json::array({{{"id", "gemini-2.5-pro"}}})}});
    return testkit::openrouter_models_reply({testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576, 5)});
  });
  auto plan_gemini_lists = [&] {
    std::size_t n = 0;
    for (const auto& r : stub_.requests())
      if (r.path.starts_with("/api/ai/v1/gemini/") && r.path.ends_with("/models")) ++n;
    return n;
  };
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(start(openrouter_.base_url(), pid));
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(stdout_path());
  invoke(*page, "set_settings", {{"patch", {{"api_keys", {{"gemini", "g-key"}}}, {"ai_source", "velk"}, {"notifications", false}}}});
  ASSERT_TRUE(log_in(*page));
  ASSERT_TRUE(wait_until([&] { return invoke(*page, "velk_ai_status")["source"] == "velk"; }, 60s))
      << invoke(*page, "velk_ai_status").dump();
  // The lists that the plan's start brought are in; the Gemini list still comes from Gemini.
  ASSERT_TRUE(wait_until([&] { return openrouter_lists() > 0 && gemini_lists() > 0; }, 60s));
  ASSERT_EQ(plan_gemini_lists(), 0u);

  const std::size_t openrouter = openrouter_lists();
  stub_.with_account([](auto& a) { a.ai_status["providers"] = {"openrouter", "gemini"}; });
  invoke(*page, "velk_ai_status");  // the plan is read anew: it now covers Gemini
  EXPECT_TRUE(wait_until([&] { return plan_gemini_lists() > 0; }, 60s)) << "no Gemini list through the plan";
  EXPECT_TRUE(wait_until([&] { return openrouter_lists() > openrouter; }, 60s)) << "no OpenRouter list after the change";
  EXPECT_EQ(post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A free provider's key saved in the settings brings that provider's model list at once, without
// waiting for the next use of the catalogue.
TEST_F(PlanCatalogues, ANewFreeProviderKeyFetchesThatProvidersList) {
  ASSERT_NO_FATAL_FAILURE(make_home("velk-key-lists", true));
  use_stub_cloud();
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(start("http://127.0.0.1:9", pid));
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(stdout_path());
  const std::size_t before = gemini_lists();
  invoke(*page, "set_settings", {{"patch", {{"api_keys", {{"gemini", "g-key"}}}}}});
  EXPECT_TRUE(wait_until([&] { return gemini_lists() > before; }, 60s)) << "no Gemini list after its key was saved";
  EXPECT_EQ(post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(wait_exit(pid), 0);
}

}  // namespace
}  // namespace velk::app
