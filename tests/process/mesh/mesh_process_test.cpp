// The compute mesh's node in the running program: its key in the data folder and its registration
// with the stub cloud once the user has signed in with buying switched on, forgotten at sign-out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "process/stub_cloud_fixture.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class MeshProcess : public testing::StubCloudProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh", true));
    stub_.serve_account();
    stub_.serve_mesh();
    use_stub_cloud();
    env_.push_back("HOSTNAME=mesh-test-box");
  }
};

TEST_F(MeshProcess, NodeRegistersAfterSignInAndForgetsAtSignOut) {
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page);
  EXPECT_TRUE(std::filesystem::exists(home_ / ".velk" / "mesh.key")) << "the node's key is made at start";

  // Signed in, then buying switched on: the node registers, its signature checked by the cloud.
  ASSERT_TRUE(log_in(*page));
  invoke(*page, "set_settings", {{"patch", {{"mesh_use", true}}}});
  ASSERT_TRUE(testing::wait_until([&] { return stub_.mesh().devices.size() == 1; }));
  const json device = stub_.mesh().devices[0];
  EXPECT_EQ(device["name"], "mesh-test-box");
  EXPECT_EQ(device["endpoint"].get<std::string>().size(), 64u);
  EXPECT_EQ(stub_.requests_to("/api/mesh/device")[0].header("authorization"), "Bearer " + stub_.account().token);

  // Signing out and in with the same login registers again: the cached server key went with
  // the sign-out.
  invoke(*page, "cloud_logout");
  ASSERT_TRUE(testing::wait_until([&] { return invoke(*page, "cloud_status")["logged_in"] == false; }));
  ASSERT_TRUE(log_in(*page));
  ASSERT_TRUE(testing::wait_until([&] { return stub_.mesh().devices.size() == 2; }));
  EXPECT_EQ(stub_.mesh().devices[1]["endpoint"], device["endpoint"]) << "the node keeps its key";
}

}  // namespace
}  // namespace velk::app
