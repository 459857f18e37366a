#pragma once
// Test code only: a scripted model on loopback (each request gets the next scripted reply and is
// recorded) reached as the paid OpenAI route, a session store in a temporary folder, and the
// settings the code agent reads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "code/agent/advisor.hpp"
#include "code/agent/context.hpp"
#include "code/agent/stub_model_config.hpp"
#include "code/mod/test_support.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/client.hpp"
#include "net/endpoints.hpp"
#include "settings/app_settings.hpp"
#include "testkit/stub_server.hpp"
#include "util/test_tempdir.hpp"

namespace velk::code::agent::testing {

inline constexpr const char* kModel = "3:openai/gpt-4.1";

class ModelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_current_language(i18n::Lang::en);
    client.set_config(stub_paid_config());
    saved_timing = step_timing();
    step_timing().second = std::chrono::milliseconds(1);
  }
  void TearDown() override { step_timing() = saved_timing; }

  AgentEnv env(std::shared_ptr<Sandbox> sandbox = nullptr) {
    if (!sandbox) sandbox = std::make_shared<code::testing::ScriptedSandbox>();
    return AgentEnv{store, std::move(sandbox), [this] { return settings; }, client, tmp.path() / "trusted.json", {}};
  }
  // A session on the folder "app" with the scripted model as its own.
  CodeSession new_session(std::string mode = "ask", std::string model = kModel) {
    return store.create("app", mode, model);
  }
  // The text of the last user message the model was sent in request `i`.
  std::string sent_text(std::size_t i, std::size_t from_end = 1) {
    auto requests = openai.chat_requests();
    if (i >= requests.size()) return {};
    auto messages = requests[i].json()["messages"];
    if (messages.size() < from_end) return {};
    auto& m = messages[messages.size() - from_end]["content"];
    if (m.is_string()) return m.get<std::string>();
    std::string text;
    for (const auto& part : m)
      if (part.contains("text")) text += part["text"].get<std::string>();
    return text;
  }

  util::testing::TempDir tmp;
  testkit::OpenAiStub openai;
  net::endpoints::ScopedOverride route{"openai", openai.base_url()};
  llm_client::ModelClient client = llm_client::new_limits_state(tmp.path());
  CodeStore store{tmp.path() / "sessions"};
  settings::AppSettings settings;
  StepTiming saved_timing;
};

// Waits until `ready` holds, at most 30 s.
template <class F>
bool eventually(F ready) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

}  // namespace velk::code::agent::testing
