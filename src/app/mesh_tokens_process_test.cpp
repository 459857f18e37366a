// The buyer's tokenizer and its pending receipts in the running program: a turn's receipt is
// checked against a count with the tokenizer the cloud names for the model, and a receipt the
// cloud has not taken survives a killed program and goes up after the restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "app/stub_cloud_fixture.hpp"
#include "shared/digest.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/mesh_host_stub.hpp"
#include "tokenizer/test_fixture.hpp"

namespace velk::app {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::invoke;
using testing::Page;

const std::string kModel = "qwen-mesh";
const std::string kAnswer = "Thought: done\nFinal Answer: Served by a peer.";

class MeshTokensProcess : public testing::StubCloudProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh-tokens", true));
    stub_.serve_account();
    stub_.serve_mesh();
    stub_.with_mesh([&](auto& a) {
      a.prices = {{"prices",
                   {{"body",
                     {{"rate", 1'000'000},
                      {"models", {{{"id", kModel}, {"price_in", 1'000'000}, {"price_out", 2'000'000}, {"providers", 1}, {"free", 1}}}}}}}},
                  {"models", {{{"id", kModel}, {"name", "Qwen on the mesh"}, {"strength", 6}, {"context", 32768}}}},
                  {"verified", {{kModel, 1}}}};
      a.providers[kModel] = {host_.provider()};
      a.tokenizers = {{kModel, id_}};
      a.tokenizer_files[id_] = file_;
    });
    use_stub_cloud();
  }

  // Starts the program (signed in already when `log_in_now` is false) with buying on.
  std::optional<Page> start(std::size_t output_from, bool log_in_now, pid_t* pid) {
    *pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    if (*pid <= 0) return std::nullopt;
    auto page = page_address(output_from);
    if (!page) return std::nullopt;
    if (log_in_now && !log_in(*page)) return std::nullopt;
    if (!log_in_now &&
        !testing::wait_until([&] { return invoke(*page, "cloud_status")["logged_in"] == true; }))
      return std::nullopt;
    invoke(*page, "set_settings",
           {{"patch", {{"mesh_use", true}, {"native_tools", false}, {"notifications", false}, {"announce_secs", 0},
                       {"next_suggestions", false}}}});
    return page;
  }

  // Starts an agent turn on the mesh model in chat `chat`.
  void begin_turn(const Page& page, const std::string& chat) {
    invoke(page, "set_chat_choice", {{"model", "3:mesh:" + kModel}, {"effort", "medium"}});
    json started = invoke(page, "start_agent_task", {{"prompt", "Say something"}, {"chat", chat}, {"history", json::array()}});
    EXPECT_TRUE(started.is_null()) << started.dump();
  }
  // One agent turn on the mesh model in chat `chat`; its final state.
  json turn(const Page& page, const std::string& chat) {
    begin_turn(page, chat);
    json state;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          state = invoke(page, "get_agent_state");
          return state["status"] == "completed" || state["status"] == "failed" || state["status"] == "error";
        },
        90s, 50ms))
        << state.dump();
    return state;
  }

  std::filesystem::path data() const { return home_ / ".velk"; }

  std::string file_ = tokenizer::testing::bytes_only_description();
  std::string id_ = shared::sha256_hex(file_);
  testkit::MeshHostStub host_{stub_.mesh_server_key()};
};

TEST_F(MeshTokensProcess, TheTurnsReceiptIsCheckedWithTheCloudsTokenizer) {
  pid_t pid = -1;
  auto page = start(0, true, &pid);
  ASSERT_TRUE(page);
  ASSERT_TRUE(testing::wait_until([&] { return stub_.mesh().devices.size() == 1; }));
  ASSERT_TRUE(testing::wait_until([&] {
    return invoke(*page, "chat_models").dump().find("3:mesh:" + kModel) != std::string::npos;
  }));

  // Every byte is one token of this tokenizer: the bound is ceil(bytes * 1.03) + 16, well below
  // what the byte rule allows (bytes + 32).
  const std::uint64_t bound = static_cast<std::uint64_t>(std::ceil(kAnswer.size() * 1.03)) + 16;
  ASSERT_LT(bound + 1, kAnswer.size() + 32);
  testkit::MeshHostStub::Turn honest;
  honest.deltas = {"Thought: done\nFinal Answer: ", "Served by a peer."};
  honest.answer_tokens = bound;
  host_.push(honest);
  json state = turn(*page, "c-honest");
  EXPECT_EQ(state["status"], "completed") << state.dump();
  EXPECT_EQ(state["answer"], "Served by a peer.");
  EXPECT_EQ(stub_.count("/api/mesh/tokenizers"), 1u);
  EXPECT_EQ(stub_.count("/api/mesh/tokenizer/" + id_), 1u);
  EXPECT_EQ(read(data() / "tokenizers" / (id_ + ".json")), file_);
  ASSERT_TRUE(testing::wait_until([&] { return stub_.mesh().receipts.size() == 1; }));

  // One token more than counted: the byte rule would pass it, the token rule refuses it.
  testkit::MeshHostStub::Turn greedy = honest;
  greedy.answer_tokens = bound + 1;
  for (int i = 0; i < 8; ++i) host_.push(greedy);
  begin_turn(*page, "c-greedy");
  const std::string reason = std::to_string(bound + 1) + " answer tokens, counted at most " + std::to_string(bound);
  ASSERT_TRUE(testing::wait_until([&] { return !stub_.mesh().complaints.empty(); }));
  // The agent does not get the answer (what it does next with the failed call is its own affair).
  state = invoke(*page, "get_agent_state");
  EXPECT_NE(state["status"], "completed") << state.dump();
  EXPECT_NE(state["answer"], "Served by a peer.") << state.dump();
  EXPECT_EQ(stub_.mesh().complaints[0]["reason"], reason);
  EXPECT_EQ(stub_.mesh().complaints[0]["host"], host_.node_id());
  EXPECT_NE(read(log_path()).find("[VELK][MESH] Quittung nicht unterschrieben: " + reason), std::string::npos);
  EXPECT_EQ(host_.acks().size(), 1u) << "only the honest receipt was countersigned";
  EXPECT_EQ(stub_.count("/api/mesh/tokenizer/" + id_), 1u) << "the tokenizer is kept in memory";
}

TEST_F(MeshTokensProcess, AReceiptNotYetUploadedIsUploadedAfterARestart) {
  stub_.on("POST", "/api/mesh/receipts", [](const testkit::RecordedRequest&) {
    return testkit::json_reply({{"error", "maintenance"}}, 503);
  });
  pid_t pid = -1;
  auto page = start(0, true, &pid);
  ASSERT_TRUE(page);
  ASSERT_TRUE(testing::wait_until([&] { return stub_.mesh().devices.size() == 1; }));
  ASSERT_TRUE(testing::wait_until([&] {
    return invoke(*page, "chat_models").dump().find("3:mesh:" + kModel) != std::string::npos;
  }));
  testkit::MeshHostStub::Turn served;
  served.deltas = {"Thought: done\nFinal Answer: ", "Served by a peer."};
  host_.push(served);
  json state = turn(*page, "c-pending");
  ASSERT_EQ(state["status"], "completed") << state.dump();

  // The cloud refused the upload: the receipt waits on disk.
  const auto file = data() / "mesh-buyer-receipts.json";
  json kept;
  ASSERT_TRUE(testing::wait_until([&] {
    kept = json::parse(read(file), nullptr, false);
    return stub_.count("/api/mesh/receipts") >= 1 && kept.is_array() && kept.size() == 1;
  })) << read(file);
  ASSERT_EQ(host_.acks().size(), 1u);
  EXPECT_EQ(kept[0]["receipt"]["seq"], 1);
  EXPECT_EQ(kept[0]["buyer_sig"], host_.acks()[0].buyer_sig);

  // Stopped before any upload got through (no exit step runs).
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(stub_.mesh().receipts.empty());

  stub_.serve_mesh();
  const std::size_t printed = read(stdout_path()).size();
  pid_t again = -1;
  auto restarted = start(printed, false, &again);
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(testing::wait_until([&] { return stub_.mesh().receipts.size() == 1; }, 30s));
  EXPECT_EQ(stub_.mesh().receipts[0]["buyer_sig"], kept[0]["buyer_sig"]);
  EXPECT_EQ(stub_.mesh().receipts[0]["receipt"], kept[0]["receipt"]);
  EXPECT_EQ(stub_.requests_to("/api/mesh/receipts").back().json()["role"], "buyer");
  ASSERT_TRUE(testing::wait_until([&] { return read(file) == "[]"; })) << read(file);
}

}  // namespace
}  // namespace velk::app
