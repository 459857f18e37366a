// The compute mesh's node in the running program: its key in the data folder (made anew when the
// file no longer opens, as after the data folder was copied to another computer) and its
// registration with the stub cloud once the user has signed in with buying switched on,
// forgotten at sign-out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>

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

  fs::path data() const { return home_ / ".velk"; }

  // Starts the program; its page once it is up (its process in `pid`).
  std::optional<testing::Page> start(pid_t* pid) {
    const auto printed = read(stdout_path()).size();
    *pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    if (*pid <= 0) return std::nullopt;
    return page_address(printed);
  }
  // Ends the program the way the system ends it at log-out.
  void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    const bool ended = testing::wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 60s);
    EXPECT_TRUE(ended) << "the program did not end at SIGTERM";
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The node's id as the window's mesh tab shows it, once the program is up.
  std::string node_id(const testing::Page& page) { return invoke(page, "mesh_status").value("id", ""); }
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

// A key file that no longer opens at start (the vault's key gone with the data folder copied to
// another computer; a file cut short) gives the node a new key: the mesh starts under a new id,
// registers with it, keeps the old file beside the new one and keeps the new id at the next start.
TEST_F(MeshProcess, AKeyFileThatNoLongerOpensGivesTheNodeANewKeyAtStart) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"the vault's key lost", [](const fs::path& data) { fs::remove(data / "vault.key"); }},
      {"the key file cut short",
       [](const fs::path& data) {
         const std::string text = read_file(data / "mesh.key");
         std::ofstream(data / "mesh.key", std::ios::trunc) << text.substr(0, 60);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data(), ec);
    pid_t pid = -1;
    auto page = start(&pid);
    ASSERT_TRUE(page);
    const std::string first = node_id(*page);
    ASSERT_EQ(first.size(), 64u);
    stop(pid);
    c.damage(data());
    const std::string damaged = read_file(data() / "mesh.key");

    page = start(&pid);
    ASSERT_TRUE(page);
    const std::string second = node_id(*page);
    EXPECT_EQ(second.size(), 64u) << read(log_path());
    EXPECT_NE(second, first);
    EXPECT_EQ(read_file(data() / "mesh.key").size(), 124u);
    EXPECT_EQ(read_file(data() / "mesh.key.unreadable"), damaged) << "the old file is kept beside the new one";
    EXPECT_EQ(read(log_path()).find("Mesh bleibt aus"), std::string::npos) << read(log_path());
    // The mesh is on under the new id: signed in with buying switched on, the node registers.
    const std::size_t devices = stub_.mesh().devices.size();
    ASSERT_TRUE(log_in(*page));
    invoke(*page, "set_settings", {{"patch", {{"mesh_use", true}}}});
    ASSERT_TRUE(testing::wait_until([&] { return stub_.mesh().devices.size() > devices; })) << read(log_path());
    EXPECT_EQ(stub_.mesh().devices.back()["endpoint"], second);
    stop(pid);

    page = start(&pid);
    ASSERT_TRUE(page);
    EXPECT_EQ(node_id(*page), second) << "the new key is the one the next start loads";
    stop(pid);
  }
}

}  // namespace
}  // namespace velk::app
