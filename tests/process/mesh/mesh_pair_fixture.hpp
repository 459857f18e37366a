#pragma once
// Two running programs on the compute mesh, both signed in to one stub cloud: a host sharing the
// stub local model server's llama3 and a buyer whose cloud lists that host for it on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "process/stub_cloud_fixture.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/ollama_server_stub.hpp"

namespace velk::app::testing {

class MeshPairProgram : public StubCloudProgram {
 protected:
  static inline const std::string kModel = "llama3";
  static inline const std::string kDigest = std::string(64, 'b');

  static nlohmann::json line(const std::string& text) {
    return {{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}};
  }
  static nlohmann::json last_line(int prompt, int eval) {
    return {{"message", {{"role", "assistant"}, {"content", ""}}},
            {"done", true},
            {"done_reason", "stop"},
            {"prompt_eval_count", prompt},
            {"eval_count", eval}};
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh-pair", true));
    stub_.serve_account();
    stub_.serve_mesh();
    stub_.serve_mesh_host(nlohmann::json::array({{{"id", kModel}, {"digest", "sha256:" + kDigest}, {"context", 4096}}}));
    stub_.with_mesh([&](auto& a) {
      a.prices = {{"prices",
                   {{"body",
                     {{"rate", 1'000'000},
                      {"models", {{{"id", kModel}, {"price_in", 1'000'000}, {"price_out", 2'000'000}, {"providers", 1}, {"free", 1}}}}}}}},
                  {"models", {{{"id", kModel}, {"name", "Llama on a peer"}, {"strength", 6}, {"context", 4096}}}},
                  {"verified", {{kModel, 1}}}};
    });
    ollama_.set_models({testkit::OllamaServerStub::tags_model(kModel)});
    ollama_.on("POST", "/api/show", [](const testkit::RecordedRequest&) {
      return testkit::json_reply({{"modelfile", "FROM /blobs/sha256-" + kDigest}});
    });
    use_stub_cloud();
  }

  // Starts (or starts again) the program of the home `name` under the test's home.
  std::optional<Page> launch(const std::string& name, pid_t* pid) { return launch_in(home_ / name, pid); }

  std::string log_of(const std::string& name) const { return read_file(home_ / name / ".velk" / "logs" / "velk.log"); }

  // A host: signed in and sharing with `extra` settings; once it has announced, the cloud lists
  // it on loopback for the model as its one host. Its node id, or none.
  std::optional<std::string> start_host(const Page& host, const nlohmann::json& extra = nlohmann::json::object()) {
    if (!log_in(host)) return std::nullopt;
    nlohmann::json patch = {{"mesh_offer", true}, {"mesh_idle_only", false}, {"mesh_ac_only", false},
                            {"ollama_base_url", ollama_.base_url()}};
    patch.update(extra);
    invoke(host, "set_settings", {{"patch", patch}});
    // This host's own announce: a test may start one host after another.
    std::string host_id;
    nlohmann::json announced;
    if (!wait_until([&] {
          if (host_id.empty()) host_id = invoke(host, "mesh_status").value("id", "");
          for (const auto& r : stub_.requests_to("/api/mesh/announce"))
            if (!host_id.empty() && r.json().value("endpoint", "") == host_id) announced = r.json();
          return announced.is_object();
        }))
      return std::nullopt;
    EXPECT_FALSE(announced["addrs"].empty()) << announced.dump();
    if (announced["addrs"].empty()) return std::nullopt;
    const std::string address = announced["addrs"][0];
    // The host listens on every interface; the cloud hands the buyer its loopback address.
    const std::string port = address.substr(address.rfind(':') + 1);
    stub_.with_mesh([&](auto& a) {
      a.providers[kModel] = {{{"endpoint", host_id},
                              {"relay", ""},
                              {"addrs", {"127.0.0.1:" + port}},
                              {"free", 1},
                              {"tps", 40},
                              {"rating", 5},
                              {"verified", true}}};
    });
    return host_id;
  }

  // The buyer: signed in, buying on with `extra` settings, registered and listing the mesh's
  // model. Its node id, or none.
  std::optional<std::string> start_buyer(const Page& buyer, const nlohmann::json& extra = nlohmann::json::object()) {
    if (!log_in(buyer)) return std::nullopt;
    nlohmann::json patch = {{"mesh_use", true}, {"native_tools", false}, {"notifications", false},
                            {"announce_secs", 0}, {"next_suggestions", false}};
    patch.update(extra);
    invoke(buyer, "set_settings", {{"patch", patch}});
    std::string buyer_id;
    if (!wait_until([&] {
          buyer_id = invoke(buyer, "mesh_status").value("id", "");
          const auto devices = stub_.mesh().devices;
          return !buyer_id.empty() && std::any_of(devices.begin(), devices.end(), [&](const nlohmann::json& d) {
            return d["endpoint"] == buyer_id;
          });
        }))
      return std::nullopt;
    nlohmann::json listed;
    const bool ready = wait_until([&] {
      listed = invoke(buyer, "chat_models");
      return listed.dump().find("3:mesh:" + kModel) != std::string::npos;
    });
    EXPECT_TRUE(ready) << listed.dump();
    if (!ready) return std::nullopt;
    return buyer_id;
  }

  // The buyer "buyer" started with its local API open on a port of its own (`api_port`, set
  // here), buying with `extra` settings; its page and the local API's token, or none.
  std::optional<std::pair<Page, std::string>> start_buyer_with_api(int& api_port, pid_t* pid,
                                                                   const nlohmann::json& extra = nlohmann::json::object()) {
    api_port = testkit::free_port();
    env_.push_back("VELK_LOCAL_API_PORT=" + std::to_string(api_port));
    auto buyer = launch("buyer", pid);
    nlohmann::json patch = {{"local_api", true}, {"model_source", "shared"}};
    patch.update(extra);
    if (!buyer || !start_buyer(*buyer, patch)) return std::nullopt;
    const std::string token = invoke(*buyer, "get_local_api_token");
    return std::pair{*buyer, token};
  }

  testkit::OllamaServerStub ollama_;
};

}  // namespace velk::app::testing
