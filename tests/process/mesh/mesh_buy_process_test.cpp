// Buying on the compute mesh in the running program: signed in at the stub cloud with buying
// switched on, the program lists the mesh's model from the cloud's prices, and a chat turn sent to
// that model is answered by a host on loopback QUIC, its receipt countersigned and uploaded;
// deleting the chat ends its mesh chat.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "process/mesh/mesh_program_fixture.hpp"
#include "mesh/wire/records.hpp"
#include "shared/signatures.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

const std::string& kModel = testing::kMeshModel;

class MeshBuyProcess : public testing::MeshBuyerProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh-buy", true));
    serve_priced_model();
    use_stub_cloud();
  }
};

TEST_F(MeshBuyProcess, AChatTurnOnAMeshModelIsServedByTheHostAndItsReceiptUploaded) {
  auto page = start_buyer();
  ASSERT_TRUE(page);
  ASSERT_TRUE(testing::wait_until([&] { return stub_.mesh().devices.size() == 1; }));
  const std::string buyer = stub_.mesh().devices[0]["endpoint"];

  // The cloud's price list reaches the model choice.
  json listed;
  ASSERT_TRUE(testing::wait_until([&] {
    listed = invoke(*page, "chat_models");
    return listed.dump().find("3:mesh:" + kModel) != std::string::npos;
  })) << listed.dump();
  EXPECT_NE(listed.dump().find("Qwen on the mesh"), std::string::npos);

  // A turn on that model goes to the host over QUIC.
  testkit::MeshHostStub::Turn served;
  served.deltas = {"Thought: done\nFinal Answer: ", "Served by a peer."};
  host_.push(served);
  const json state = turn(*page, "c-mesh");
  EXPECT_EQ(state["status"], "completed") << state.dump();
  EXPECT_EQ(state["answer"], "Served by a peer.");

  // The reservation was for this buyer at this host; the receipt went up with both signatures.
  auto reservations = stub_.mesh().reservations;
  ASSERT_FALSE(reservations.empty());
  EXPECT_EQ(reservations[0]["body"]["buyer"], buyer);
  EXPECT_EQ(reservations[0]["body"]["host"], host_.node_id());
  ASSERT_FALSE(host_.requests().empty());
  EXPECT_EQ(host_.requests()[0].reservation, reservations[0]["body"]["id"]);
  ASSERT_TRUE(testing::wait_until([&] { return !host_.acks().empty(); }));
  const auto acked = host_.acks()[0];
  EXPECT_TRUE(shared::verify_hex(buyer, mesh::receipt_signing_payload(acked.receipt), acked.buyer_sig));
  ASSERT_TRUE(testing::wait_until([&] { return !stub_.mesh().receipts.empty(); }));
  const json uploaded = stub_.mesh().receipts[0];
  EXPECT_EQ(uploaded["buyer"], buyer);
  EXPECT_EQ(uploaded["host"], host_.node_id());
  EXPECT_EQ(uploaded["receipt"]["seq"], 1);
  EXPECT_EQ(stub_.requests_to("/api/mesh/receipts")[0].json()["role"], "buyer");

  // The run filed its mesh chat under the chat's id: deleting the chat ends it on the host and
  // gives the reservation back at once.
  const std::string mesh_chat = host_.requests()[0].chat;
  const std::string reservation = reservations[0]["body"]["id"];
  EXPECT_TRUE(stub_.mesh().released.empty());
  EXPECT_TRUE(invoke(*page, "delete_chat", {{"id", "c-mesh"}}).is_null());
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& r : host_.requests())
      if (r.tag == "end" && r.chat == mesh_chat) return true;
    return false;
  }));
  ASSERT_TRUE(testing::wait_until([&] { return !stub_.mesh().released.empty(); }));
  EXPECT_EQ(stub_.mesh().released, std::vector<std::string>{reservation});
}

// A host that claims more answer tokens than the bytes it sent: the buyer refuses to countersign,
// complains about the host to the cloud and gives the reservation back; the agent's next attempt
// gets an honest turn, and the buyer pays for that one only.
TEST_F(MeshBuyProcess, AHostThatOverCountsTokensDrawsAComplaintAndIsNotPaid) {
  auto page = start_buyer();
  ASSERT_TRUE(page);
  ASSERT_TRUE(mesh_model_listed(*page));

  testkit::MeshHostStub::Turn greedy;
  greedy.deltas = {"Thought: done\nFinal Answer: ", "Short."};
  greedy.answer_tokens = 5000;  // for 34 bytes
  host_.push(greedy);
  testkit::MeshHostStub::Turn honest;
  honest.deltas = {"Thought: done\nFinal Answer: ", "Honest."};
  honest.prompt_tokens = 30;
  honest.answer_tokens = 10;
  host_.push(honest);
  const json state = turn(*page, "c-over", 120s);
  EXPECT_EQ(state["status"], "completed") << state.dump();
  EXPECT_EQ(state["answer"], "Honest.");
  EXPECT_EQ(state.dump().find("Short."), std::string::npos) << "the refused answer is not passed on";

  // The complaint names the host and the broken rule.
  ASSERT_TRUE(testing::wait_until([&] { return !stub_.mesh().complaints.empty(); }));
  const json complaint = stub_.mesh().complaints[0];
  EXPECT_EQ(complaint["host"], host_.node_id());
  EXPECT_NE(complaint["reason"].get<std::string>().find("5000 answer tokens for"), std::string::npos)
      << complaint.dump();
  EXPECT_EQ(stub_.mesh().complaints.size(), 1u);
  EXPECT_NE(read(log_path()).find("Quittung nicht unterschrieben"), std::string::npos);

  // The refused turn's reservation went back unsigned; only the honest receipt was countersigned,
  // uploaded and spent.
  const auto reservations = stub_.mesh().reservations;
  ASSERT_EQ(reservations.size(), 2u);
  const std::string refused = reservations[0]["body"]["id"];
  const std::string paid = reservations[1]["body"]["id"];
  EXPECT_TRUE(testing::wait_until([&] {
    const auto released = stub_.mesh().released;
    return std::find(released.begin(), released.end(), refused) != released.end();
  }));
  ASSERT_TRUE(testing::wait_until([&] { return !stub_.mesh().receipts.empty(); }));
  // The host hears of the countersigned receipt on a road of its own.
  ASSERT_TRUE(testing::wait_until([&] { return !host_.acks().empty(); }));
  ASSERT_EQ(host_.acks().size(), 1u);
  EXPECT_EQ(host_.acks()[0].receipt.reservation, paid);
  const auto receipts = stub_.mesh().receipts;
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["receipt"]["reservation"], paid);
  EXPECT_EQ(receipts[0]["receipt"]["answer"], 10);
  const auto price = mesh::signed_reservation_from_value(reservations[1]);
  ASSERT_TRUE(price.has_value());
  const std::int64_t cost = mesh::receipt_cost(price->body, 30, 10);
  EXPECT_EQ(receipts[0]["receipt"]["cost"], cost);
  const json status = invoke(*page, "mesh_status");
  EXPECT_DOUBLE_EQ(status["spent"].get<double>(), static_cast<double>(cost) / 1'000'000.0);
  // Only the honest turn is listed among the purchases, with what it used.
  ASSERT_EQ(status["purchases"].size(), 1u) << status.dump();
  const json purchase = status["purchases"][0];
  EXPECT_EQ(purchase["model"], kModel);
  EXPECT_EQ(purchase["host"], host_.node_id());
  EXPECT_DOUBLE_EQ(purchase["cost"].get<double>(), static_cast<double>(cost) / 1'000'000.0);
  EXPECT_EQ(purchase["prompt"], 30);
  EXPECT_EQ(purchase["answer"], 10);
}

}  // namespace
}  // namespace velk::app
