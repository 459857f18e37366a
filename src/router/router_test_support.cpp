/*
 * Gives each routing test a fresh world: store files of its own, a scripted local server and stubs
 * that answer for the remote providers. The global environment isolates the process once and
 * removes its folder at the end, while RouterTest::SetUp and TearDown do the work around a single
 * test. The model client and the routing environment are set through shared process state, so
 * TearDown has to put the environment back before the fixture goes away.
 */
#include "router/router_test_support.hpp"

#include "llm_client/catalogue.hpp"
#include "llm_client/free_route.hpp"
#include "llm_client/test_isolation.hpp"
#include "llm_client/tool_calls.hpp"
#include "route_store/model_ratings.hpp"
#include "route_store/model_watch.hpp"
#include "route_store/route_judge.hpp"
#include "route_store/route_memory.hpp"
#include "router/availability.hpp"
#include "router/router.hpp"

#include <filesystem>

#include <unistd.h>

namespace velk::router::testing {

namespace {

// The process id keeps test programs that run side by side out of each other's folder.
std::filesystem::path test_dir() {
  return std::filesystem::temp_directory_path() / ("velk-router-test-" + std::to_string(::getpid()));
}

class Setup : public ::testing::Environment {
 public:
  void SetUp() override { llm_client::testing::isolate(test_dir()); }
  void TearDown() override {
    // With an error_code, a failed removal does not throw out of the tear-down.
    std::error_code ec;
    std::filesystem::remove_all(test_dir(), ec);
  }
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing deletes it here.
[[maybe_unused]] ::testing::Environment* const kSetup = ::testing::AddGlobalTestEnvironment(new Setup);

}  // namespace

// The array is created explicitly so that an empty name list gives an empty "data" array, not
// null.
nlohmann::json model_list(const std::vector<std::string>& names, std::string_view prefix) {
  nlohmann::json data = nlohmann::json::array();
  for (const auto& n : names) data.push_back({{"id", std::string(prefix) + n}});
  return nlohmann::json{{"data", data}};
}

void RouterTest::SetUp() {
  llm_client::set_ui_language("en");
  llm_client::forget_rejected_keys();
  llm_client::reset_tool_marks();
  auto dir = test_dir();
  // The counter runs on through the process, so a test cannot read ratings or route memory that an
  // earlier one wrote.
  static int counter = 0;
  auto sub = dir / std::to_string(++counter);
  std::filesystem::create_directories(sub);
  model_watch::set_file_path(sub / "model_watch.json");
  model_ratings::set_file_path(sub / "model_ratings.json");
  route_memory::set_file_path(sub / "route_memory.json");
  route_judge::set_file_path(sub / "route_judge.jsonl");
  route_memory::set_learning(true);
  forget_local_status();
  env = Environment{};
  // The callback holds the fixture's address and reads its fields at call time, which lets
  // local_server change the answer in the middle of a test.
  env.local_models = [this](const std::string&, std::chrono::milliseconds)
      -> std::expected<std::vector<std::string>, std::string> {
    ++local_asked;
    if (!running_) return std::unexpected(std::string("refused"));
    return installed_;
  };
  set_environment(env);
  install(client);
  // OpenRouter's list answers empty until a test gives another (not fetched yet).
  openrouter.on("GET", testkit::kOpenRouterModelsPath, [reply = testkit::openrouter_models_reply({})](
                                                           const testkit::RecordedRequest&) { return reply; });
  openrouter.script("GET", testkit::kOpenRouterKeyPath, testkit::openrouter_key_reply(true));
  ollama.push_show(testkit::OllamaStub::show_reply({"completion"}));
}

void RouterTest::openrouter_models(std::vector<nlohmann::json> models) {
  openrouter_models(testkit::openrouter_models_reply(models));
}

void RouterTest::openrouter_models(testkit::Reply reply) {
  // The reply is captured by value because the handler outlives this call.
  openrouter.on("GET", testkit::kOpenRouterModelsPath, [reply](const testkit::RecordedRequest&) { return reply; });
  // Loaded now, as a call itself never waits for it.
  proxy::openrouter_models(client, true);
}

// The configuration has to be set before the catalogues are requested, since it decides which
// lists are due. The wait makes them complete before the test goes on.
void RouterTest::configure(const llm_client::ModelConfig& config) {
  client.set_config(config);
  proxy::free_provider_catalogue(client, false);
  EXPECT_TRUE(proxy::wait_for_catalogues(client, std::chrono::seconds(60)));
}

void RouterTest::TearDown() {
  // No fetch outlives the test's stubs.
  EXPECT_TRUE(proxy::wait_for_catalogues(client, std::chrono::seconds(60)));
  // Replaces the callback that points at this fixture, which is about to be destroyed.
  set_environment(Environment{});
  forget_local_status();
}

// An empty list with running true is a server without models; running false gives the error
// "refused". The remembered status is dropped last, so the next query sees the new values.
void RouterTest::local_server(std::vector<std::string> installed, bool running) {
  installed_ = std::move(installed);
  running_ = running;
  forget_local_status();
}

llm_client::ModelConfig RouterTest::base_config() {
  llm_client::ModelConfig c;
  c.api_keys = {{"openrouter", "sk-or"}, {"gemini", "gk"}};
  c.openrouter_key = "sk-or";
  c.local_model = "llama3";
  c.ollama_base_url = ollama.base_url();
  c.paid_enabled = false;
  return c;
}

}  // namespace velk::router::testing
