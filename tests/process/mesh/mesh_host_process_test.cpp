// The compute mesh's host in the running program: with sharing on and the user signed in, it
// offers the installed catalogue model to the stub cloud and serves a loopback buyer's turn from
// the local model server; switching sharing off stops both.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "process/mesh/mesh_program_fixture.hpp"
#include "mesh/node/node.hpp"
#include "mesh/node/stream.hpp"
#include "shared/signatures.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class MeshHostProcess : public testing::MeshHostProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh-host", true));
    serve_shared_model();
    use_stub_cloud();
  }
};

TEST_F(MeshHostProcess, OffersToTheCloudAndServesALoopbackBuyer) {
  pid_t pid = -1;
  auto page = start_sharing(&pid);
  ASSERT_TRUE(page);

  // The host announces the installed model with its addresses.
  ASSERT_TRUE(testing::wait_until([&] { return !stub_.requests_to("/api/mesh/announce").empty(); }));
  const json body = stub_.requests_to("/api/mesh/announce")[0].json();
  ASSERT_EQ(body["models"].size(), 1u);
  EXPECT_EQ(body["models"][0]["id"], "llama3");
  EXPECT_EQ(body["models"][0]["digest"], "sha256:" + kDigest);
  const std::string host_id = body["endpoint"];

  // A buyer on loopback buys a turn under a reservation the cloud signed.
  mesh::NodeOptions options;
  options.bind = "127.0.0.1:0";
  shared::Seed seed{};
  seed.fill(5);
  mesh::Mesh buyer(seed, options);
  mesh::Provider provider;
  provider.endpoint = host_id;
  for (const auto& a : body["addrs"]) {
    const std::string address = a;
    // The host listens on every interface; the buyer dials it on loopback at the same port.
    provider.addrs.push_back("127.0.0.1:" + address.substr(address.rfind(':') + 1));
  }
  auto connection = mesh::connect(buyer, provider);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  mesh::Signed reservation;
  reservation.body = mesh::Reservation{"res-p", buyer.node_id, host_id, "llama3", 100, 200, 1000, 9'999'999'999};
  reservation.key = stub_.mesh_server_key();
  reservation.sig = stub_.mesh_sign(mesh::reservation_signing_bytes(reservation.body));
  ollama_.push_chat(testkit::OllamaStub::ndjson_reply(
      {{{"message", {{"role", "assistant"}, {"content", "served"}}}, {"done", false}},
       {{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}, {"prompt_eval_count", 5}, {"eval_count", 2}}}));
  auto stream = connection->open_bi();
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(mesh::send_frame(*stream, mesh::msg::Hello{reservation}).has_value());
  ASSERT_TRUE(
      mesh::send_frame(*stream, mesh::msg::Start{"c1", "llama3", {json{{"role", "user"}, {"content", "hi"}}}, {}}).has_value());
  mesh::FrameReader reader(*stream);
  std::string text;
  std::optional<mesh::msg::Done> done;
  while (!done) {
    auto m = mesh::read_frame(reader);
    ASSERT_TRUE(m.has_value() && m->has_value()) << (m ? "end" : m.error());
    if (auto* d = std::get_if<mesh::msg::Delta>(&**m)) text += d->text;
    if (auto* d = std::get_if<mesh::msg::Done>(&**m)) done = *d;
    ASSERT_FALSE(std::holds_alternative<mesh::msg::Error>(**m)) << std::get<mesh::msg::Error>(**m).message;
  }
  EXPECT_EQ(text, "served");
  EXPECT_EQ(done->receipt.prompt, 5u);
  EXPECT_EQ(done->receipt.answer, 2u);
  EXPECT_TRUE(shared::verify_hex(host_id, mesh::receipt_signing_payload(done->receipt), done->host_sig));
  ASSERT_TRUE(mesh::send_frame(reader.stream(),
                               mesh::msg::Ack{"c1", shared::sign_hex(buyer.secret, mesh::receipt_signing_payload(done->receipt))})
                  .has_value());
  EXPECT_EQ(ollama_.chat_requests().at(0).json()["model"], "llama3");

  // The countersigned receipt reaches the data folder's receipt book.
  const auto receipts = home_ / ".velk" / "mesh-receipts.json";
  EXPECT_TRUE(testing::wait_until([&] {
    return std::filesystem::exists(receipts) && util::testing::read_file(receipts).find("res-p") != std::string::npos;
  }));

  // Sharing off: the host stops taking the buyer.
  invoke(*page, "set_settings", {{"patch", {{"mesh_offer", false}}}});
  auto closed = connection->wait_closed();
  EXPECT_EQ(closed.code, 1u);
}

}  // namespace
}  // namespace velk::app
