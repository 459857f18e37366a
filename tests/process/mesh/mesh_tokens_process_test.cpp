// The buyer's tokenizer and its pending receipts in the running program: a turn's receipt is
// checked against a count with the tokenizer the cloud names for the model, and a receipt the
// cloud has not taken survives a killed program and goes up after the restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "process/mesh/mesh_program_fixture.hpp"
#include "shared/digest.hpp"
#include "tokenizer/test_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

const std::string& kModel = testing::kMeshModel;
const std::string kAnswer = "Thought: done\nFinal Answer: Served by a peer.";

class MeshTokensProcess : public testing::MeshBuyerProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh-tokens", true));
    serve_priced_model();
    stub_.with_mesh([&](auto& a) {
      a.tokenizers = {{kModel, id_}};
      a.tokenizer_files[id_] = file_;
    });
    use_stub_cloud();
  }

  std::filesystem::path data() const { return home_ / ".velk"; }

  std::string file_ = tokenizer::testing::bytes_only_description();
  std::string id_ = shared::sha256_hex(file_);
};

TEST_F(MeshTokensProcess, TheTurnsReceiptIsCheckedWithTheCloudsTokenizer) {
  pid_t pid = -1;
  auto page = start_buyer(0, true, &pid);
  ASSERT_TRUE(page);
  ASSERT_TRUE(testing::wait_until([&] { return stub_.mesh().devices.size() == 1; }));
  ASSERT_TRUE(mesh_model_listed(*page));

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
  EXPECT_TRUE(testing::wait_until([&] { return !host_.acks().empty(); }));
  EXPECT_EQ(host_.acks().size(), 1u) << "only the honest receipt was countersigned";
  EXPECT_EQ(stub_.count("/api/mesh/tokenizer/" + id_), 1u) << "the tokenizer is kept in memory";
}

TEST_F(MeshTokensProcess, AReceiptNotYetUploadedIsUploadedAfterARestart) {
  stub_.on("POST", "/api/mesh/receipts", [](const testkit::RecordedRequest&) {
    return testkit::json_reply({{"error", "maintenance"}}, 503);
  });
  pid_t pid = -1;
  auto page = start_buyer(0, true, &pid);
  ASSERT_TRUE(page);
  ASSERT_TRUE(testing::wait_until([&] { return stub_.mesh().devices.size() == 1; }));
  ASSERT_TRUE(mesh_model_listed(*page));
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
  // The countersignature reaches the host on its own stream, maybe after the receipt was kept.
  ASSERT_TRUE(testing::wait_until([&] { return !host_.acks().empty(); }));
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
  auto restarted = start_buyer(printed, false, &again);
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(testing::wait_until([&] { return stub_.mesh().receipts.size() == 1; }, 30s));
  EXPECT_EQ(stub_.mesh().receipts[0]["buyer_sig"], kept[0]["buyer_sig"]);
  EXPECT_EQ(stub_.mesh().receipts[0]["receipt"], kept[0]["receipt"]);
  EXPECT_EQ(stub_.requests_to("/api/mesh/receipts").back().json()["role"], "buyer");
  ASSERT_TRUE(testing::wait_until([&] { return read(file) == "[]"; })) << read(file);
}

}  // namespace
}  // namespace velk::app
