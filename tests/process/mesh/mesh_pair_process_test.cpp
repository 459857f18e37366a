// Two running programs on the compute mesh: a host sharing the stub local model server and a
// buyer, both signed in to one stub cloud. The buyer's chat turns are served by the host over
// loopback QUIC with cumulative, countersigned receipts kept on both sides and uploaded; a host
// killed in the middle of a turn leaves the buyer with an error and its reservation given back,
// and the receipts the host had stored are there again after its restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "process/mesh/mesh_pair_fixture.hpp"
#include "mesh/wire/records.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

// The receipts of one role's uploads to the stub cloud, oldest first.
std::vector<json> uploaded(const testkit::CloudLinkStub& cloud, const std::string& role) {
  std::vector<json> out;
  for (const auto& request : cloud.requests_to("/api/mesh/receipts")) {
    const json body = request.json();
    if (body.value("role", "") != role) continue;
    for (const auto& r : body["receipts"]) out.push_back(r);
  }
  return out;
}

// Both signatures of a receipt as the file or an upload holds it.
bool countersigned(const json& value) {
  auto receipt = mesh::signed_receipt_from_value(value);
  return receipt && mesh::verify_signed_receipt(*receipt);
}

class MeshPairProcess : public testing::MeshPairProgram {
 protected:
  // A chat task on the buyer; its final state.
  json run_task(const Page& page, const std::string& prompt, const json& history) {
    json started = invoke(page, "start_agent_task", {{"prompt", prompt}, {"chat", "c-pair"}, {"history", history}});
    EXPECT_TRUE(started.is_null()) << started.dump();
    json state;
    testing::wait_until(
        [&] {
          state = invoke(page, "get_agent_state");
          return state["status"] == "completed" || state["status"] == "failed" || state["status"] == "cancelled";
        },
        120s, 50ms);
    return state;
  }
};

TEST_F(MeshPairProcess, TheBuyersTurnsAreServedByTheHostAndAKilledHostKeepsItsReceipts) {
  // The host: sharing on, the stub local model server behind it.
  pid_t host_pid = -1;
  auto host = launch("host", &host_pid);
  ASSERT_TRUE(host);
  const auto started_host = start_host(*host);
  ASSERT_TRUE(started_host) << log_of("host");
  const std::string host_id = *started_host;

  // The buyer: buying on, the mesh's model chosen for its chat.
  pid_t buyer_pid = -1;
  auto buyer = launch("buyer", &buyer_pid);
  ASSERT_TRUE(buyer);
  const auto started_buyer = start_buyer(*buyer);
  ASSERT_TRUE(started_buyer) << log_of("buyer");
  const std::string buyer_id = *started_buyer;
  ASSERT_NE(buyer_id, host_id);
  invoke(*buyer, "set_chat_choice", {{"model", "3:mesh:" + kModel}, {"effort", "medium"}});

  // Turn one: the local model server behind the host answers it.
  ollama_.push_chat(testkit::OllamaStub::ndjson_reply(
      {line("Thought: done\nFinal Answer: "), line("Served by the host."), last_line(40, 9)}));
  json state = run_task(*buyer, "Say something", json::array());
  ASSERT_EQ(state["status"], "completed") << state.dump() << log_of("buyer");
  EXPECT_EQ(state["answer"], "Served by the host.");
  ASSERT_EQ(ollama_.chat_requests().size(), 1u);
  EXPECT_EQ(ollama_.chat_requests()[0].json()["model"], kModel);
  const auto reservations = stub_.mesh().reservations;
  ASSERT_EQ(reservations.size(), 1u);
  EXPECT_EQ(reservations[0]["body"]["buyer"], buyer_id);
  EXPECT_EQ(reservations[0]["body"]["host"], host_id);
  const std::string reservation = reservations[0]["body"]["id"];

  // Turn two of the same chat: the same host, reservation and running totals.
  ollama_.push_chat(testkit::OllamaStub::ndjson_reply(
      {line("Thought: done\nFinal Answer: "), line("Served again."), last_line(60, 7)}));
  state = run_task(*buyer, "And once more", json::array({{{"prompt", "Say something"}, {"answer", "Served by the host."}}}));
  ASSERT_EQ(state["status"], "completed") << state.dump() << log_of("buyer");
  EXPECT_EQ(state["answer"], "Served again.");
  ASSERT_EQ(ollama_.chat_requests().size(), 2u);
  EXPECT_EQ(stub_.mesh().reservations.size(), 1u) << "the second turn reuses the host chat and its reservation";

  // The buyer's countersigned receipts went up as it accepted them, the second counting on from
  // the first.
  std::vector<json> from_buyer;
  ASSERT_TRUE(testing::wait_until([&] { return (from_buyer = uploaded(stub_, "buyer")).size() == 2; }))
      << from_buyer.size();
  for (const auto& r : from_buyer) {
    EXPECT_TRUE(countersigned(r)) << r.dump();
    EXPECT_EQ(r["host"], host_id);
    EXPECT_EQ(r["buyer"], buyer_id);
    EXPECT_EQ(r["receipt"]["reservation"], reservation);
  }
  const json& first = from_buyer[0]["receipt"];
  const json& second = from_buyer[1]["receipt"];
  EXPECT_EQ(first["seq"], 1);
  EXPECT_EQ(second["seq"], 2);
  EXPECT_EQ(first["prompt"], 40);
  EXPECT_EQ(second["prompt"], 100) << "totals are cumulative";
  EXPECT_EQ(second["answer"].get<std::int64_t>(), first["answer"].get<std::int64_t>() + 7);
  EXPECT_EQ(second["cost"], mesh::receipt_cost(mesh::signed_reservation_from_value(reservations[0])->body,
                                               second["prompt"].get<std::uint64_t>(),
                                               second["answer"].get<std::uint64_t>()));
  EXPECT_GT(second["cost"].get<std::int64_t>(), 0);
  EXPECT_DOUBLE_EQ(invoke(*buyer, "mesh_status")["spent"].get<double>(),
                   static_cast<double>(second["cost"].get<std::int64_t>()) / 1'000'000.0)
      << "the buyer paid the running total, once";

  // The host uploaded the same countersigned receipt and keeps it in its book on disk.
  ASSERT_TRUE(testing::wait_until([&] {
    auto from_host = uploaded(stub_, "host");
    return !from_host.empty() && from_host.back()["receipt"]["seq"] == 2;
  }));
  EXPECT_TRUE(countersigned(uploaded(stub_, "host").back()));
  const fs::path book = home_ / "host" / ".velk" / "mesh-receipts.json";
  json stored;
  ASSERT_TRUE(testing::wait_until([&] {
    stored = json::parse(read(book), nullptr, false);
    return stored.is_array() && stored.size() == 1 && stored[0]["receipt"]["seq"] == 2;
  })) << read(book);
  EXPECT_EQ(stored[0]["receipt"], second);
  EXPECT_TRUE(countersigned(stored[0]));
  json host_view = invoke(*host, "mesh_status")["host"];
  EXPECT_EQ(host_view["answers"], 2);
  EXPECT_EQ(host_view["earned"], second["cost"]);

  // Turn three: the host is killed while its local model is still answering.
  ollama_.push_chat([] {
    auto reply = testkit::OllamaStub::ndjson_reply({line("Thought: "), line("still thinking")});
    reply.stall = true;
    return reply;
  }());
  const std::size_t released_before = stub_.mesh().released.size();
  json history = json::array({{{"prompt", "Say something"}, {"answer", "Served by the host."}},
                              {{"prompt", "And once more"}, {"answer", "Served again."}}});
  json started = invoke(*buyer, "start_agent_task", {{"prompt", "A third time"}, {"chat", "c-pair"}, {"history", history}});
  EXPECT_TRUE(started.is_null()) << started.dump();
  ASSERT_TRUE(testing::wait_until([&] { return ollama_.chat_requests().size() == 3; })) << log_of("host");
  ASSERT_EQ(::kill(host_pid, SIGKILL), 0);
  int killed = 0;
  ASSERT_EQ(::waitpid(host_pid, &killed, 0), host_pid);
  ASSERT_TRUE(WIFSIGNALED(killed));
  // The cloud stops listing a host that no longer announces.
  stub_.with_mesh([&](auto& a) { a.providers[kModel].clear(); });

  // The buyer's turn ends with the words about the host instead of hanging, or waiting to ask a
  // network whose other hosts the purchase tried already; the reservation goes back to the cloud.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        state = invoke(*buyer, "get_agent_state");
        return state["status"] == "failed" || state["status"] == "completed" || state["status"] == "cancelled";
      },
      120s, 100ms))
      << state.dump() << log_of("buyer");
  EXPECT_EQ(state["status"], "failed") << state.dump();
  const std::string shown = state.value("answer", "");
  EXPECT_TRUE(shown.find("geteilten Netz") != std::string::npos || shown.find("shared network") != std::string::npos)
      << shown;
  EXPECT_NE(log_of("buyer").find("host_gone: nothing heard from the host for 3 s"), std::string::npos)
      << log_of("buyer");
  for (const auto& step : invoke(*buyer, "get_agent_steps"))
    EXPECT_FALSE(step.value("kind", "") == "wait" && step.value("tool", "") == "llm") << step.dump();
  EXPECT_EQ(state.dump().find("still thinking"), std::string::npos) << "no part of the broken turn is passed on";
  const std::string in_use = stub_.mesh().reservations.back()["body"]["id"];
  EXPECT_TRUE(testing::wait_until([&] {
    const auto released = stub_.mesh().released;
    return std::find(released.begin() + static_cast<std::ptrdiff_t>(released_before), released.end(), in_use) !=
           released.end();
  })) << log_of("buyer");

  // The host starts again: its book holds the receipt it had stored.
  EXPECT_EQ(json::parse(read(book), nullptr, false), stored) << "the kill left the file whole";
  host = launch("host", &host_pid);
  ASSERT_TRUE(host);
  ASSERT_TRUE(testing::wait_until([&] { return invoke(*host, "mesh_status")["host"]["pending_receipts"] == 1; }))
      << invoke(*host, "mesh_status").dump();
  EXPECT_EQ(invoke(*host, "mesh_status")["id"], host_id) << "the same node after the restart";
  EXPECT_EQ(json::parse(read(book), nullptr, false), stored);
}

}  // namespace
}  // namespace velk::app
