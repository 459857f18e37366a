// The window's mesh commands in the running program: the node's status before and after
// sign-in, the cloud's statistics, the installed catalogue models, the download's refusals and
// leaving, against the stub cloud and a stub local model server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "process/stub_cloud_fixture.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/ollama_server_stub.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class MeshCommandsProcess : public testing::StubCloudProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh-commands", true));
    stub_.serve_account();
    stub_.serve_mesh();
    stub_.serve_mesh_commands();
    use_stub_cloud();
  }
  json error_of(const Page& page, const std::string& command, const json& args = json::object()) {
    return invoke(page, command, args, 422)["error"];
  }
  testkit::OllamaServerStub local_;
};

TEST_F(MeshCommandsProcess, StatusStatisticsDownloadAndLeaveThroughTheBridge) {
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page);
  invoke(*page, "set_settings", {{"patch", {{"language", "de"}, {"ollama_base_url", local_.base_url()}}}});
  local_.set_models({testkit::OllamaServerStub::tags_model("Qwen3:8B")});
  stub_.with_mesh_catalog([](auto& c) {
    c.host_stats = {{"earned_today", 12}};
    c.forecast = {{"hours", json::array({1, 2})}};
    c.models = json::array({{{"id", "qwen3:8b"}, {"digest", "sha256:aa"}}, {{"id", "gemma3"}}});
  });

  // Signed out: the host section is there, nothing is asked of the cloud.
  json status = invoke(*page, "mesh_status");
  ASSERT_TRUE(status.is_object()) << status.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "id", "models", "purchases", "signed_in", "spent", "tokens"}));
  EXPECT_EQ(status["purchases"], json::array());
  EXPECT_EQ(status["signed_in"], false);
  EXPECT_EQ(status["models"], json::array());
  EXPECT_TRUE(status["tokens"].is_null());
  EXPECT_EQ(status["host"]["offering"], false);
  EXPECT_EQ(status["host"]["download"], "");
  EXPECT_EQ(status["id"].get<std::string>().size(), 64u);
  EXPECT_EQ(error_of(*page, "mesh_host_stats"), "not signed in");
  EXPECT_EQ(error_of(*page, "mesh_forecast"), "not signed in");
  EXPECT_EQ(error_of(*page, "mesh_download", {{"id", "qwen3:8b"}}), "Melde dich zuerst unter VELK Cloud an.");
  EXPECT_EQ(invoke(*page, "mesh_installed"), json::array());
  EXPECT_TRUE(stub_.requests_to("/api/mesh/models").empty()) << "signed out, the catalogue is not asked";

  // Signed in with both switches on: the switches are saved and the node registers.
  ASSERT_TRUE(log_in(*page));
  invoke(*page, "set_settings", {{"patch", {{"mesh_use", true}, {"mesh_offer", true}}}});
  const json saved = invoke(*page, "get_settings");
  EXPECT_EQ(saved["mesh_use"], true);
  EXPECT_EQ(saved["mesh_offer"], true);
  ASSERT_TRUE(testing::wait_until([&] { return stub_.mesh().devices.size() == 1; }));
  status = invoke(*page, "mesh_status");
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["id"], stub_.mesh().devices[0]["endpoint"]);
  EXPECT_EQ(status["tokens"], stub_.account().tokens);
  EXPECT_EQ(status["spent"], 0.0);

  EXPECT_EQ(invoke(*page, "mesh_host_stats"), json({{"earned_today", 12}}));
  EXPECT_EQ(invoke(*page, "mesh_forecast"), json({{"hours", {1, 2}}}));
  EXPECT_EQ(invoke(*page, "mesh_installed"), json::array({"qwen3:8b"}));
  EXPECT_EQ(error_of(*page, "mesh_download", {{"id", "llama9"}}), "Dieses Modell ist für Poolnet nicht freigegeben.");
  // A released model: the host's preparation takes it in the background.
  EXPECT_TRUE(invoke(*page, "mesh_download", {{"id", "qwen3:8b"}}).is_null());
  EXPECT_TRUE(testing::wait_until([&] { return read(log_path()).find("Lade qwen3:8b im Hintergrund") != std::string::npos; }))
      << read(log_path());
  stub_.with_mesh_catalog([](auto& c) { c.status = 503; });
  EXPECT_EQ(error_of(*page, "mesh_host_stats"), "catalog_down");
  EXPECT_EQ(error_of(*page, "mesh_installed"), "catalog_down");

  // Leaving tells the cloud with the node's id; the registration stays for the next announce.
  EXPECT_TRUE(invoke(*page, "mesh_leave").is_null());
  auto left = stub_.requests_to("/api/mesh/leave");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].json(), json({{"endpoint", status["id"]}}));
  EXPECT_EQ(left[0].header("authorization"), "Bearer " + stub_.account().token);
  EXPECT_EQ(invoke(*page, "mesh_status")["id"], status["id"]);
  EXPECT_EQ(stub_.mesh().devices.size(), 1u);
}

}  // namespace
}  // namespace velk::app
