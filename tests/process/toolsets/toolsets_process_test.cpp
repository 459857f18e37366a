// The tool-set commands through the built program's bridge: the list for the window, the status
// with its 22 items, and a stored selection that the catalogue cleans and the installer takes up
// (here without a sandbox, so nothing changes and the status says so).
#include <gtest/gtest.h>

#include "process/program_harness.hpp"

namespace velk::toolsets {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

class ToolsetsProcess : public velk::app::testing::ProgramFixture {};

TEST_F(ToolsetsProcess, ListStatusAndSelection) {
  ASSERT_NO_FATAL_FAILURE(make_home("velk-toolsets"));
  env_.push_back("VELK_TEST_NO_SANDBOX=1");
  env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(stdout_path());

  auto list = invoke(*page, "get_toolsets");
  ASSERT_TRUE(list.is_array()) << list.dump();
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(list[0]["id"], "web");
  EXPECT_EQ(list[20]["id"], "zorv-cad");

  auto stored = invoke(*page, "set_sandbox_tools", {{"tools", {" node", "nonsense", "node", "zorv-pdf"}}});
  EXPECT_EQ(stored["sandbox_tools"], json({"node", "zorv-pdf"})) << stored.dump();

  json status;
  ASSERT_TRUE(wait_until([&] {
    status = invoke(*page, "get_tools_status");
    return status.is_object() && status["busy"] == false;
  }));
  EXPECT_EQ(status["sandbox_ready"], false);
  EXPECT_EQ(status["current"], nullptr);
  EXPECT_EQ(status["progress"], nullptr);
  ASSERT_EQ(status["items"].size(), 22u);
  EXPECT_EQ(status["items"][21], json({{"id", "zorvo-launcher"}, {"state", "missing"}, {"error", ""}}));

  auto quit = post(*page, "/quit", json());
  ASSERT_TRUE(quit);
  EXPECT_EQ(velk::app::testing::wait_exit(pid), 0);
}

}  // namespace
}  // namespace velk::toolsets
