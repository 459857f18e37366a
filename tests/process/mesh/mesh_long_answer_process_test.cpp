// The buying program's idle sweep and a long answer: a mesh chat that sat quiet for most of the
// idle time and then gets a long answer keeps its host until the answer is in and paid, and a
// turn whose host keeps sending pieces slowly ends at the mesh's own limit of a whole answer, not
// at the sweep. The clocks run fifty times as fast as the product's (idle 600 s as 12 s, the turn
// limit 900 s as 18 s) and the sweep looks four times as often as that would (every 0.3 s for
// 1.2 s), so that many sweeps see a chat past its idle time; the host is the test's QUIC stub.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <iostream>
#include <thread>

#include "process/mesh/local_api_client.hpp"
#include "process/mesh/mesh_program_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using Clock = std::chrono::steady_clock;

// The product's clocks over fifty; the sweep more often still.
constexpr auto kIdle = 12'000ms;
constexpr auto kSweep = 300ms;
constexpr auto kTurnLimit = 18'000ms;

class MeshLongAnswer : public testing::MeshBuyerProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-mesh-long", true));
    serve_priced_model();
    use_stub_cloud();
    api_port_ = testkit::free_port();
    env_.push_back("VELK_LOCAL_API_PORT=" + std::to_string(api_port_));
    env_.push_back(fmt::format("VELK_MESH_IDLE_MS={}", kIdle.count()));
    env_.push_back(fmt::format("VELK_MESH_SWEEP_MS={}", kSweep.count()));
    env_.push_back(fmt::format("VELK_MESH_TURN_LIMIT_MS={}", kTurnLimit.count()));
  }

  std::string open_local_api(const Page& page) {
    invoke(page, "set_settings", {{"patch", {{"local_api", true}, {"model_source", "shared"}}}});
    return invoke(page, "get_local_api_token").get<std::string>();
  }

  // The pieces "p1 " … "pN " of an answer, `gap` apart.
  static testkit::MeshHostStub::Turn paced(int pieces, std::chrono::milliseconds gap) {
    testkit::MeshHostStub::Turn t;
    t.deltas.clear();
    for (int i = 1; i <= pieces; ++i) t.deltas.push_back(fmt::format("p{} ", i));
    t.delta_gap = gap;
    return t;
  }
  static int pieces_in(const std::string& text) {
    int n = 0;
    for (std::size_t at = 0; (at = text.find('p', at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // One turn of the local API's chat that began with "Tell me a story": its answer so far is
  // `history`; the turn's body, or why it has none.
  std::expected<std::string, std::string> ask(const std::string& token, const json& history) {
    return testing::api_stream(api_port_, token, history);
  }

  int api_port_ = 0;
};

// The chat's first turn, then a quiet of nine tenths of the idle time (540 s in the product),
// then an answer of sixty pieces two seconds apart in the product's time, which runs past the idle
// mark while sweeps pass: every piece arrives and the turn is paid; the chat keeps its host and
// reservation for the next turn.
TEST_F(MeshLongAnswer, AnAnswerThatStartsLateInAChatsQuietArrivesWholeAndIsPaid) {
  auto page = start_buyer();
  ASSERT_TRUE(page);
  ASSERT_TRUE(mesh_model_listed(*page));
  const std::string token = open_local_api(*page);

  host_.push(paced(1, 0ms));
  json chat = json::array({{{"role", "user"}, {"content", "Tell me a story"}}});
  auto first = ask(token, chat);
  ASSERT_TRUE(first) << first.error() << read(log_path());
  // The quiet starts with the accepted receipt, which the host has once the buyer's ack is in.
  ASSERT_TRUE(testing::wait_until([&] { return host_.acks().size() == 1; })) << read(log_path());
  const auto quiet_from = Clock::now();
  chat.push_back({{"role", "assistant"}, {"content", testing::streamed_text(*first)}});
  chat.push_back({{"role", "user"}, {"content", "Go on, at length"}});

  host_.push(paced(60, kIdle / 300));  // 2 s in the product
  std::this_thread::sleep_until(quiet_from + kIdle * 9 / 10);
  const auto asked_at = Clock::now();
  auto second = ask(token, chat);
  const double took = std::chrono::duration<double>(Clock::now() - asked_at).count();
  const double quiet = std::chrono::duration<double>(Clock::now() - quiet_from).count();
  ASSERT_TRUE(second) << second.error() << read(log_path());
  const std::string text = testing::streamed_text(*second);
  std::cout << fmt::format("[long answer] {} of 60 pieces in {:.1f} s, ending {:.1f} s after the last receipt "
                           "(idle {:.0f} s, sweep every {:.1f} s)\n",
                           pieces_in(text), took, quiet, kIdle.count() / 1000.0, kSweep.count() / 1000.0);
  RecordProperty("pieces", pieces_in(text));
  EXPECT_EQ(pieces_in(text), 60) << *second;
  EXPECT_NE(second->find("data: [DONE]"), std::string::npos) << *second;
  // The answer ran past the idle mark by more than a sweep's period: a sweep looked at the chat.
  EXPECT_GT(quiet, std::chrono::duration<double>(kIdle + kSweep).count());
  // Paid: the host holds the buyer's countersignature of both turns, the cloud got both receipts.
  EXPECT_TRUE(testing::wait_until([&] { return host_.acks().size() == 2; })) << host_.acks().size();
  EXPECT_TRUE(testing::wait_until([&] {
    std::size_t receipts = 0;
    for (const auto& upload : stub_.requests_to("/api/mesh/receipts"))
      receipts += upload.json().value("receipts", json::array()).size();
    return receipts == 2;
  })) << read(log_path());
  const json status = invoke(*page, "mesh_status");
  EXPECT_EQ(status["purchases"].size(), 2u) << status.dump();
  // One reservation and one connection served the chat: it never lost its host.
  EXPECT_EQ(stub_.mesh().reservations.size(), 1u);
  EXPECT_EQ(host_.connections(), 1u);
}

// A host that sends a piece every 100 s (product time) keeps the turn alive past the idle time and
// many sweeps: it ends at the turn limit of a whole answer (900 s), with the pieces that came.
TEST_F(MeshLongAnswer, ASlowAnswerRunsToTheTurnLimitNotToTheSweep) {
  // The answer wait is not the clock under test: it only needs to outlast a piece's gap.
  env_.push_back("VELK_MESH_ANSWER_WAIT_MS=6000");
  auto page = start_buyer();
  ASSERT_TRUE(page);
  ASSERT_TRUE(mesh_model_listed(*page));
  const std::string token = open_local_api(*page);

  const auto gap = kIdle / 6;  // 100 s in the product
  host_.push(paced(30, gap));
  const auto asked_at = Clock::now();
  std::string seen;
  auto body = testing::api_stream(api_port_, token, std::string("Take your time"),
                                  [&](const std::string& so_far) { seen = so_far; });
  const double took = std::chrono::duration<double>(Clock::now() - asked_at).count();
  const std::string answer = body ? *body : seen;
  std::cout << fmt::format("[slow answer] ended after {:.1f} s with {} pieces (idle {:.0f} s, turn limit {:.0f} s): {}\n",
                           took, pieces_in(testing::streamed_text(answer)), kIdle.count() / 1000.0,
                           kTurnLimit.count() / 1000.0, body ? body->substr(body->size() > 300 ? body->size() - 300 : 0)
                                                             : body.error());
  RecordProperty("ended_after_ms", static_cast<int>(took * 1000));
  EXPECT_GE(took, std::chrono::duration<double>(kTurnLimit).count());
  EXPECT_LT(took, std::chrono::duration<double>(kTurnLimit + gap * 4).count());
  const std::string log = read(log_path());
  // The turn's own end, as the router logs a failed purchase; not a connection the sweep closed.
  EXPECT_NE(log.find("Geteiltes Netz nicht verfügbar (answer without end"), std::string::npos) << log;
  EXPECT_EQ(log.find("Geteiltes Netz nicht verfügbar (connection lost"), std::string::npos) << log;
  EXPECT_GE(pieces_in(testing::streamed_text(answer)), static_cast<int>(kTurnLimit / gap) - 1) << answer;
  // Nothing is paid for an answer without end.
  EXPECT_TRUE(host_.acks().empty());
}

}  // namespace
}  // namespace velk::app
