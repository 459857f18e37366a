#pragma once
// A program whose models are a scripted stub on loopback (testkit::OllamaStub), with the maker's
// cloud out of reach: the set-up most tests of the agents share. Test code only.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "process/program_harness.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app::testing {

class StubModelProgram : public ProgramFixture {
 protected:
  // The test's home (see make_home), and no maker's cloud.
  void make_home_without_cloud(const std::string& prefix) {
    ASSERT_NO_FATAL_FAILURE(make_home(prefix));
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  }

  // Starts the program with env_ and points its models at the stub with the chat choice `choice`
  // (see use_stub_model; `extra` adds settings). Its page, or none; its process id in `pid`.
  std::optional<Page> start_on_stub(pid_t& pid, const std::string& choice = "1:stub-model",
                                    const nlohmann::json& extra = nlohmann::json::object()) {
    pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    if (pid < 0) return std::nullopt;
    auto page = page_address(0);
    if (!page) return page;
    use_stub_model(*page, model_.base_url(), choice, extra);
    return page;
  }

  // The stub's next chat answer: `content` as the model's reply.
  void script(const std::string& content) {
    model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(content)));
  }

  testkit::OllamaStub model_;
};

}  // namespace velk::app::testing
