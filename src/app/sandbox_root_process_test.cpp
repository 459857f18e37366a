// A fresh machine's way to a working sandbox, through the built program: in a home of its own,
// `provision_sandbox` sets up the Debian root (the tests' root cache stands in for Debian's archive,
// which its fixture built once on this machine), the guard is in force in the sandbox's network,
// and the chat agent installs a package with apt as root and runs it, as it would for a user.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/program_harness.hpp"
#include "testkit/root_cache.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Page;
using testing::read_file;

std::string react(std::string_view tool, std::string_view input) {
  return "Thought: next step\nAction: " + std::string(tool) + "\nAction Input: " + std::string(input);
}

class DebianSandbox : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-debian"));
    env_.insert(env_.end(), {"VELK_CLOUD_URL=http://127.0.0.1:9", "VELK_ENDPOINT_SANDBOX_IMAGES=http://127.0.0.1:9",
                             "VELK_SANDBOX_ROOT_CACHE=" + testkit::root_cache_dir().string(),
                             std::string("VELK_SANDBOX_ROOT_PRELOAD=") + testkit::kPreloadedPackage});
  }
  testkit::OllamaStub model_;
};

TEST_F(DebianSandbox, ProvisionedFromTheArchiveThenTheAgentInstallsAndRunsAPackage) {
  const pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << read_file(stdout_path());

  int status = 0;
  json result = testing::invoke_long(*page, "provision_sandbox", status, std::chrono::minutes(20));
  ASSERT_EQ(status, 200) << result.dump() << "\n" << read_file(log_path());
  EXPECT_EQ(result, "Debian 12 Xfce is set up.");
  const std::string log = read_file(log_path());
  EXPECT_NE(log.find("Debian-Wurzel aus dem Vorrat"), std::string::npos) << "imported from the cache, not built again";
  EXPECT_TRUE(fs::exists(home_ / ".velk" / "sandbox_distro" / "rootfs" / "usr" / "bin" / "apt-get"));

  json after = testing::invoke(*page, "get_sandbox_status");
  EXPECT_EQ(after["state"], "ready") << after.dump();
  EXPECT_EQ(after["provisioned"], true);
  EXPECT_NE(after["os_name"].get<std::string>().find("Debian GNU/Linux 12"), std::string::npos) << after.dump();

  // The guard's rules are in force in the sandbox's own network before its way out opens.
  json engine = testing::invoke(*page, "sandbox_engine_info");
  EXPECT_EQ(engine["guard"]["state"], "applied") << engine.dump();
  EXPECT_EQ(engine["guard"]["network"], true) << engine.dump();

  // The agent installs a package through the sandbox's installation and runs the program.
  testing::use_stub_model(*page, model_.base_url(), "1:stub-model");
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("install_packages", testkit::kPreloadedPackage))));
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("run_command", "hello"))));
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: Installed.")));
  json started = testing::invoke(*page, "start_agent_task",
                                 {{"prompt", "Install hello and run it"}, {"chat", "c-debian"}, {"history", json::array()}});
  EXPECT_TRUE(started.is_null()) << started.dump();
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "completed"; },
                                  5min, 100ms))
      << testing::invoke(*page, "get_agent_state").dump() << read_file(log_path());
  json steps = testing::invoke(*page, "get_agent_steps");
  std::map<std::string, json> by_tool;
  for (const auto& st : steps) by_tool[st["tool"].get<std::string>()] = st;
  ASSERT_TRUE(by_tool.contains("install_packages")) << steps.dump();
  EXPECT_TRUE(by_tool["install_packages"]["ok"]) << by_tool["install_packages"].dump();
  EXPECT_NE(by_tool["install_packages"]["output"].get<std::string>().find("Setting up hello"), std::string::npos)
      << by_tool["install_packages"].dump();
  EXPECT_NE(by_tool["install_packages"]["output"].get<std::string>().find("exit code: 0"), std::string::npos);
  ASSERT_TRUE(by_tool.contains("run_command"));
  EXPECT_NE(by_tool["run_command"]["output"].get<std::string>().find("Hello, world!"), std::string::npos)
      << by_tool["run_command"].dump();
  EXPECT_TRUE(fs::exists(home_ / ".velk" / "sandbox_distro" / "rootfs" / "usr" / "bin" / "hello"));
}

}  // namespace
}  // namespace velk::app
