// The AI tab's model lists in the running program while OpenRouter's list and OpenAI's own list
// hold every request (loopback stubs that answer only when the test lets them): a refresh answers
// with what is known at once, a new key is read at once beside the old key's read, and the lists
// that come show at the next look.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process/program_harness.hpp"
#include "testkit/provider_stubs.hpp"

namespace velk::app {
namespace {

using nlohmann::json;

// Holds every request until opened; longer than the bridge call's own limit, so a command that
// waited for a held list could not answer.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(150), [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.value("id", ""));
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

class ModelListsProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-model-lists"));
    catalogue_.on("GET", testkit::kOpenRouterModelsPath, [gate = gate_](const testkit::RecordedRequest&) {
      gate->wait();
      return testkit::openrouter_models_reply({testkit::openrouter_model("openai/gpt-from-openrouter", "0.000002", "0.000008", 128'000, 5)});
    });
    openai_.on("GET", "/v1/models", [gate = gate_](const testkit::RecordedRequest&) {
      gate->wait();
      return testkit::json_reply(json{{"data", {{{"id", "gpt-own-list"}, {"created", 7}}}}});
    });
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    env_.push_back("VELK_ENDPOINT_OPENROUTER=" + catalogue_.base_url());
    env_.push_back("VELK_ENDPOINT_OPENAI=" + openai_.base_url());
    for (const char* name : {"GEMINI", "CEREBRAS", "MISTRAL", "GITHUB", "ANTHROPIC", "XAI"})
      env_.push_back(std::string("VELK_ENDPOINT_") + name + "=http://127.0.0.1:9");
  }
  void TearDown() override {
    gate_->release();
    ProgramFixture::TearDown();
  }

  std::string output() const { return testing::read_file(stdout_path()) + testing::read_file(log_path()); }

  std::vector<std::string> keys_asked() const {
    std::vector<std::string> out;
    for (const auto& r : openai_.requests_to("/v1/models")) out.push_back(r.header("Authorization"));
    return out;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  testkit::StubServer catalogue_;
  testkit::StubServer openai_;
};

TEST_F(ModelListsProcess, ARefreshAnswersWhileTheListsHangAndANewKeyIsReadAtOnce) {
  pid_t pid = -1;
  pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  testing::invoke(*page, "set_settings", {{"patch", {{"api_keys", {{"openai", "sk-first"}}}}}});

  // Answered while both lists are held: the built-in list of the provider.
  const json free = testing::invoke(*page, "list_free_models", {{"refresh", true}});
  EXPECT_TRUE(free.is_array()) << free.dump();
  const json paid = testing::invoke(*page, "list_paid_models", {{"provider", "openai"}, {"refresh", true}});
  EXPECT_TRUE(has(ids_of(paid), "openai/gpt-4.1")) << paid.dump();
  ASSERT_TRUE(testing::wait_until([&] { return keys_asked().size() == 1; })) << output();
  EXPECT_EQ(keys_asked()[0], "Bearer sk-first");
  // Another provider and another refresh while the reads run: answered, and the read in flight
  // stands for the refresh.
  EXPECT_TRUE(testing::invoke(*page, "list_paid_models", {{"provider", "anthropic"}, {"refresh", false}}).is_array());
  EXPECT_TRUE(testing::invoke(*page, "list_paid_models", {{"provider", "openai"}, {"refresh", true}}).is_array());

  // A new key is read at once, beside the old key's read that still hangs.
  testing::invoke(*page, "set_settings", {{"patch", {{"api_keys", {{"openai", "sk-second"}}}}}});
  EXPECT_TRUE(testing::invoke(*page, "list_paid_models", {{"provider", "openai"}}).is_array());
  ASSERT_TRUE(testing::wait_until([&] { return keys_asked().size() == 2; })) << output();
  EXPECT_EQ(keys_asked(), (std::vector<std::string>{"Bearer sk-first", "Bearer sk-second"}));
  EXPECT_EQ(catalogue_.requests_to(testkit::kOpenRouterModelsPath).size(), 1u) << "one read of OpenRouter's list";

  // The lists come: the next look shows them.
  gate_->release();
  EXPECT_TRUE(testing::wait_until([&] {
    const auto listed = ids_of(testing::invoke(*page, "list_paid_models", {{"provider", "openai"}}));
    return has(listed, "openai/gpt-own-list") && has(listed, "openai/gpt-from-openrouter");
  })) << testing::invoke(*page, "list_paid_models", {{"provider", "openai"}}).dump();
  // A start with own keys counts as a change of the hosted plan, whose refetch of both catalogues
  // waited behind the held lists: it may ask once more, and only with the key now in force.
  const auto asked = keys_asked();
  EXPECT_LE(asked.size(), 3u);
  for (std::size_t i = 2; i < asked.size(); ++i) EXPECT_EQ(asked[i], "Bearer sk-second");
  auto quit = testing::post(*page, "/quit", json());
  EXPECT_TRUE(quit && quit->status == 200);
  EXPECT_EQ(testing::wait_exit(pid, std::chrono::seconds(60)), 0) << output();
}

}  // namespace
}  // namespace velk::app
