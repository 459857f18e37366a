#pragma once
// Test support of the routing tests: a fixture with loopback stubs of OpenRouter, two free
// providers, OpenAI and the local model server, a model client pointed at them, and a scripted
// routing environment. The global set-up (router_test_support.cpp) points every remote address at
// a closed port, fixes the time zone and the interface language, and keeps the routing files in a
// temporary folder.
#include "llm_client/clock_testing.hpp"
#include "llm_client/client.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "net/endpoints.hpp"
#include "router/environment.hpp"
#include "testkit/provider_stubs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace velk::router::testing {

// A shared-network offer.
inline SharedModel offer(std::string id, std::string name, std::uint8_t strength = 5) {
  SharedModel m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.strength = strength;
  return m;
}

// Models of a free provider's list: {"data": [{"id": name}, ...]}.
nlohmann::json model_list(const std::vector<std::string>& names, std::string_view prefix = "");

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The local model server reports these models installed (empty: it is not running).
  void local_server(std::vector<std::string> installed, bool running = true);
  // A configuration with OpenRouter and Gemini keys, the local model "llama3", paid off.
  llm_client::ModelConfig base_config();
  // Sets the client's configuration; the free providers' lists it makes due are loaded now (a
  // call itself never waits for them).
  void configure(const llm_client::ModelConfig& config);
  // What OpenRouter's model list answers from now on (replacing any earlier answer).
  void openrouter_models(std::vector<nlohmann::json> models);
  void openrouter_models(testkit::Reply reply);

  llm_client::ManualClock clock{llm_client::utc_ms(2025, 10, 6, 9)};
  testkit::OpenRouterStub openrouter;
  testkit::FreeProviderStub gemini{"gemini"};
  testkit::OpenAiStub openai;
  testkit::OllamaStub ollama;
  net::endpoints::ScopedOverride r1{"openrouter", openrouter.base_url()};
  net::endpoints::ScopedOverride r2{"gemini", gemini.base_url()};
  net::endpoints::ScopedOverride r3{"openai", openai.base_url()};
  llm_client::ModelClient client;
  Environment env;
  std::vector<std::string> installed_;
  bool running_ = true;
  std::atomic<int> local_asked{0};
};

}  // namespace velk::router::testing
