#pragma once
// Runs of the built program on the compute mesh against the stub cloud: a buyer whose cloud
// prices one model offered by a loopback host stub, and a host sharing one model of the stub
// local model server.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "process/stub_cloud_fixture.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/mesh_host_stub.hpp"
#include "testkit/ollama_server_stub.hpp"

namespace velk::app::testing {

inline const std::string kMeshModel = "qwen-mesh";

class MeshBuyerProgram : public StubCloudProgram {
 protected:
  // The cloud prices `id` (kMeshModel unless named), verified, with host_ as its one provider;
  // `vision`: its offer says it sees pictures.
  void serve_priced_model(const std::string& id = kMeshModel, bool vision = false) {
    stub_.serve_account();
    stub_.serve_mesh();
    stub_.with_mesh([&](auto& a) {
      a.prices = {{"prices",
                   {{"body",
                     {{"rate", 1'000'000},
                      {"models", {{{"id", id}, {"price_in", 1'000'000}, {"price_out", 2'000'000}, {"providers", 1}, {"free", 1}}}}}}}},
                  {"models", {{{"id", id}, {"name", "Qwen on the mesh"}, {"strength", 6}, {"context", 32768}, {"vision", vision}}}},
                  {"verified", {{id, 1}}}};
      a.providers[id] = {host_.provider()};
    });
  }

  // Starts the program with buying on: it signs in, or waits for the login an earlier run kept.
  std::optional<Page> start_buyer(std::size_t output_from = 0, bool log_in_now = true, pid_t* pid = nullptr) {
    const pid_t started = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    if (started <= 0) return std::nullopt;
    if (pid) *pid = started;
    auto page = page_address(output_from);
    if (!page) return std::nullopt;
    if (log_in_now && !log_in(*page)) return std::nullopt;
    if (!log_in_now && !wait_until([&] { return invoke(*page, "cloud_status")["logged_in"] == true; }))
      return std::nullopt;
    invoke(*page, "set_settings",
           {{"patch", {{"mesh_use", true}, {"native_tools", false}, {"notifications", false}, {"announce_secs", 0},
                       {"next_suggestions", false}}}});
    return page;
  }
  // True once the model choice lists the mesh's model.
  static bool mesh_model_listed(const Page& page) {
    return wait_until([&] { return invoke(page, "chat_models").dump().find("3:mesh:" + kMeshModel) != std::string::npos; });
  }

  // Starts an agent turn on the mesh model in chat `chat`.
  static void begin_turn(const Page& page, const std::string& chat) {
    invoke(page, "set_chat_choice", {{"model", "3:mesh:" + kMeshModel}, {"effort", "medium"}});
    const nlohmann::json started =
        invoke(page, "start_agent_task", {{"prompt", "Say something"}, {"chat", chat}, {"history", nlohmann::json::array()}});
    EXPECT_TRUE(started.is_null()) << started.dump();
  }
  // One agent turn on the mesh model in chat `chat`; its final state.
  static nlohmann::json turn(const Page& page, const std::string& chat,
                             std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    begin_turn(page, chat);
    nlohmann::json state;
    EXPECT_TRUE(wait_until(
        [&] {
          state = invoke(page, "get_agent_state");
          return state["status"] == "completed" || state["status"] == "failed" || state["status"] == "error" ||
                 state["status"] == "cancelled";
        },
        limit, std::chrono::milliseconds(50)))
        << state.dump();
    return state;
  }

  testkit::MeshHostStub host_{stub_.mesh_server_key()};
};

class MeshHostProgram : public StubCloudProgram {
 protected:
  static inline const std::string kDigest = std::string(64, 'a');

  // The cloud's catalogue and the local model server both hold llama3 with one digest.
  void serve_shared_model() {
    stub_.serve_account();
    stub_.serve_mesh();
    stub_.serve_mesh_host(nlohmann::json::array({{{"id", "llama3"}, {"digest", "sha256:" + kDigest}, {"context", 2048}}}));
    ollama_.set_models({testkit::OllamaServerStub::tags_model("llama3")});
    ollama_.on("POST", "/api/show", [](const testkit::RecordedRequest&) {
      return testkit::json_reply({{"modelfile", "FROM /blobs/sha256-" + kDigest}});
    });
  }

  // Starts the program, signs in and switches sharing on whatever the power and idle state.
  std::optional<Page> start_sharing(pid_t* pid = nullptr) {
    const pid_t started = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    if (started <= 0) return std::nullopt;
    if (pid) *pid = started;
    auto page = page_address(0);
    if (!page || !log_in(*page)) return std::nullopt;
    invoke(*page, "set_settings",
           {{"patch",
             {{"mesh_offer", true}, {"mesh_idle_only", false}, {"mesh_ac_only", false},
              {"ollama_base_url", ollama_.base_url()}}}});
    return page;
  }

  testkit::OllamaServerStub ollama_;
};

}  // namespace velk::app::testing
