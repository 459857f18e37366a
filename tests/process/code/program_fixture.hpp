#pragma once
// The code agent in the running program: build/velk headless in a home of its own with a scripted
// model on loopback as the paid route, and code sessions driven over the bridge as the window
// drives them. Test code only.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process/program_harness.hpp"
#include "testkit/stub_server.hpp"

namespace velk::code::agent::testing {

class CodeProgramFixture : public app::testing::ProgramFixture {
 protected:
  // Starts the program in a fresh home named after `prefix`, with `extra` environment entries,
  // and points its paid route at the stub model.
  void start_program(const std::string& prefix, const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(launch(VELK_BINARY, prefix, extra)) << app::testing::read_file(stdout_path());
  }
  // The same for `program` (a benchmark's other build); false when it did not come up.
  bool launch(const std::string& program, const std::string& prefix, const std::vector<std::string>& extra = {}) {
    make_home(prefix);
    if (home_.empty()) return false;
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    env_.push_back("VELK_ENDPOINT_OPENAI=" + model_.base_url());
    env_.insert(env_.end(), extra.begin(), extra.end());
    if (spawn({program, "--headless"}, env_, stdout_path()) <= 0) return false;
    auto page = page_address(0);
    if (!page) return false;
    page_ = *page;
    app::testing::invoke(page_, "set_settings",
                         {{"patch",
                           {{"api_keys", {{"openai", "sk-test"}}},
                            {"paid_enabled", true},
                            {"paid_provider", "openai"},
                            {"paid_model", "openai/gpt-4.1"},
                            {"pricey_usd_per_m", 0.0},
                            // The scripted model is not OpenAI's: without limits of the user's own,
                            // gpt-4.1's quota (30,000 tokens a minute) made a turn wait a minute
                            // after some ten quick requests.
                            {"rate_limits",
                             {{"openai:gpt-4.1", {{"rpm", 100000}, {"tpm", 1000000000}, {"rpd", 0}, {"tpd", 0}}}}},
                            {"notifications", false}}}});
    return true;
  }

  nlohmann::json code(const std::string& method, const nlohmann::json& params, int status = 200) {
    return app::testing::invoke(page_, "code_call", {{"method", method}, {"params", params}}, status);
  }
  nlohmann::json session() { return code("get_session", {{"id", id_}}); }
  std::string status() {
    for (const auto& s : code("sessions", nlohmann::json::object()))
      if (s.value("id", "") == id_) return s.value("status", "");
    return {};
  }
  bool wait_status(const std::string& want) {
    using namespace std::chrono_literals;
    return app::testing::wait_until([&] { return status() == want; }, 60s, 20ms);
  }
  void open_session(const std::string& folder, const std::string& mode) {
    nlohmann::json s = code("new_session", {{"folder", folder}, {"mode", mode}, {"model", "3:openai/gpt-4.1"}});
    id_ = s.value("id", "");
    ASSERT_FALSE(id_.empty()) << s.dump();
  }
  void reply(const std::string& text) { model_.push(testkit::stream_text({text})); }
  // The session's tool messages, in order (of `tool` only, when given).
  std::vector<nlohmann::json> tools(const std::string& tool = "") {
    std::vector<nlohmann::json> out;
    const nlohmann::json current = session();
    for (const auto& m : current["messages"])
      if (m.value("kind", "") == "tool" && (tool.empty() || m.value("tool", "") == tool)) out.push_back(m);
    return out;
  }
  // Where a path of the sandbox's /home/velk lies in the test's home.
  std::filesystem::path in_sandbox(const std::string& rel) const {
    return home_ / ".velk" / "sandbox" / "home" / "velk" / rel;
  }

  testkit::OpenAiStub model_;
  app::testing::Page page_;
  std::string id_;
};

}  // namespace velk::code::agent::testing
