// Two running programs on the compute mesh, a host and a buyer whose local API streams a turn the
// host serves, and the host stops answering in the middle of it: killed (its program gone without
// a word), or its local model stalled (the host alive and pinging, no more answer). Either way the
// buyer's user gets the error that says so within seconds of the host's last piece (killed) or
// within the answer wait (stalled), and nothing is paid for the turn: no receipt countersigned or
// uploaded, nothing spent, the reservation given back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iostream>

#include "process/mesh/local_api_client.hpp"
#include "process/mesh/mesh_pair_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using Clock = std::chrono::steady_clock;

// What one streamed call that the host abandons came to.
struct Abandoned {
  std::string body;            // the server-sent events as they came
  double after_piece_s = -1;   // from the host's last piece reaching the client to the call's end
  std::string failure;         // why the call did not come to an end
};

class MeshHostGone : public testing::MeshPairProgram {
 protected:
  // The host sharing and the buyer buying with its local API open.
  void start_pair() {
    host_ = launch("host", &host_pid_);
    ASSERT_TRUE(host_);
    const auto host_id = start_host(*host_);
    ASSERT_TRUE(host_id) << log_of("host");
    host_id_ = *host_id;
    api_port_ = testkit::free_port();
    env_.push_back("VELK_LOCAL_API_PORT=" + std::to_string(api_port_));
    buyer_ = launch("buyer", &buyer_pid_);
    ASSERT_TRUE(buyer_);
    ASSERT_TRUE(start_buyer(*buyer_, {{"local_api", true}, {"model_source", "shared"}})) << log_of("buyer");
    token_ = invoke(*buyer_, "get_local_api_token").get<std::string>();
  }

  // A streamed call whose answer stops after its first piece; `at_piece` runs once that piece has
  // reached the caller.
  Abandoned call_abandoned(const std::function<void()>& at_piece) {
    ollama_.push_chat([] {
      auto reply = testkit::OllamaStub::ndjson_reply({line("First piece of the answer.")});
      reply.stall = true;
      return reply;
    }());
    Abandoned out;
    std::optional<Clock::time_point> piece_at;
    auto body = testing::api_stream(api_port_, token_, std::string("Tell me a long story"), [&](const std::string& so_far) {
      if (piece_at || testing::streamed_text(so_far).find("First piece") == std::string::npos) return;
      piece_at = Clock::now();
      at_piece();
    });
    if (!body) {
      out.failure = body.error();
      return out;
    }
    out.body = *body;
    if (!piece_at) {
      out.failure = "the first piece never came: " + *body;
      return out;
    }
    out.after_piece_s = std::chrono::duration<double>(Clock::now() - *piece_at).count();
    return out;
  }

  // Nothing booked for the abandoned turn: no receipt countersigned or uploaded by either side,
  // nothing spent, the turn's reservation given back to the cloud. A host that lived to see the
  // buyer go may claim what reached the buyer, and no more: the one piece that came.
  void expect_paid_nothing(bool host_alive) {
    for (const auto& upload : stub_.requests_to("/api/mesh/receipts")) {
      const json body = upload.json();
      EXPECT_NE(body.value("role", ""), "buyer") << body.dump();
      EXPECT_TRUE(body.value("receipts", json::array()).empty()) << body.dump();
    }
    const json status = invoke(*buyer_, "mesh_status");
    EXPECT_EQ(status["spent"].get<double>(), 0.0) << status.dump();
    EXPECT_TRUE(status["purchases"].empty()) << status.dump();
    const auto reservations = stub_.mesh().reservations;
    ASSERT_FALSE(reservations.empty());
    const std::string id = reservations.back()["body"]["id"];
    EXPECT_TRUE(testing::wait_until([&] {
      const auto released = stub_.mesh().released;
      return std::find(released.begin(), released.end(), id) != released.end();
    })) << log_of("buyer");
    if (host_alive) {
      const json host = invoke(*host_, "mesh_status")["host"];
      EXPECT_EQ(host["earned"], 0) << host.dump();
      EXPECT_EQ(host["answers"], 0) << host.dump();
      const json claims = json::parse(read(home_ / "host" / ".velk" / "mesh-claims.json"), nullptr, false);
      if (claims.is_array()) {
        const std::uint64_t came = std::string("First piece of the answer.").size();
        for (const auto& claim : claims) EXPECT_LE(claim["answer"].get<std::uint64_t>(), (came + 3) / 4) << claim.dump();
      }
    }
  }

  std::optional<testing::Page> host_, buyer_;
  pid_t host_pid_ = -1, buyer_pid_ = -1;
  std::string host_id_;
  int api_port_ = 0;
  std::string token_;
};

TEST_F(MeshHostGone, AHostKilledMidAnswerIsNamedWithinSecondsOfItsLastPieceAndPaidNothing) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  std::atomic<bool> killed{false};
  const Abandoned out = call_abandoned([&] {
    killed = ::kill(host_pid_, SIGKILL) == 0;
    ::waitpid(host_pid_, nullptr, 0);
    // The cloud stops listing a host that no longer announces.
    stub_.with_mesh([&](auto& a) { a.providers[kModel].clear(); });
  });
  ASSERT_TRUE(killed);
  ASSERT_TRUE(out.failure.empty()) << out.failure << log_of("buyer");
  std::cout << fmt::format("[host killed] the error came {:.2f} s after the host's last piece\n", out.after_piece_s);
  RecordProperty("error_after_last_piece_ms", static_cast<int>(out.after_piece_s * 1000));
  EXPECT_LE(out.after_piece_s, 5.0) << out.body;
  EXPECT_NE(out.body.find("stopped answering"), std::string::npos) << out.body;
  EXPECT_NE(log_of("buyer").find("host_gone: nothing heard from the host for 3 s"), std::string::npos)
      << log_of("buyer");
  ASSERT_NO_FATAL_FAILURE(expect_paid_nothing(false));
}

TEST_F(MeshHostGone, AHostWhoseModelStallsIsNamedSilentAfterTheAnswerWaitThoughItPingsAndPaidNothing) {
  // The host pings twice a second while its model says nothing; the buyer waits 4 s for the next
  // piece of an answer (120 s in the product).
  env_.push_back("VELK_MESH_PING_MS=500");
  env_.push_back("VELK_MESH_ANSWER_WAIT_MS=4000");
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const Abandoned out = call_abandoned([] {});
  ASSERT_TRUE(out.failure.empty()) << out.failure << log_of("buyer");
  std::cout << fmt::format("[model stalled] the error came {:.2f} s after the host's last piece\n", out.after_piece_s);
  RecordProperty("error_after_last_piece_ms", static_cast<int>(out.after_piece_s * 1000));
  EXPECT_GE(out.after_piece_s, 3.5) << "the answer wait is 4 s";
  EXPECT_LE(out.after_piece_s, 30.0) << "the host's pings kept the turn waiting";
  EXPECT_NE(out.body.find("has gone silent"), std::string::npos) << out.body;
  EXPECT_NE(log_of("buyer").find("host_silent: no answer for 4 s"), std::string::npos) << log_of("buyer");
  // The host was pinging all the while: its stream saw the buyer go and it gave the turn up.
  EXPECT_TRUE(testing::wait_until([&] { return log_of("host").find("Auftrag abgebrochen") != std::string::npos; }))
      << log_of("host");
  ASSERT_NO_FATAL_FAILURE(expect_paid_nothing(true));
}

// A host whose model stalled once and then answers again is taken back by the next call at once,
// rather than set aside for minutes: the call gets the host's answer, one new reservation.
TEST_F(MeshHostGone, AHostWhoseModelStalledIsTakenBackByTheNextCallOnceItAnswersAgain) {
  env_.push_back("VELK_MESH_PING_MS=500");
  env_.push_back("VELK_MESH_ANSWER_WAIT_MS=4000");
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const Abandoned out = call_abandoned([] {});
  ASSERT_TRUE(out.failure.empty()) << out.failure << log_of("buyer");
  ASSERT_NE(out.body.find("has gone silent"), std::string::npos) << out.body;
  const std::size_t reserved_before = stub_.mesh().reservations.size();
  // The model is back: the next call is answered by the same host.
  ollama_.push_chat(testkit::OllamaStub::ndjson_reply({line("The model answers again."), last_line(12, 5)}));
  const auto asked_at = Clock::now();
  auto again = testing::api_stream(api_port_, token_, std::string("Tell me a long story"));
  const double again_s = std::chrono::duration<double>(Clock::now() - asked_at).count();
  ASSERT_TRUE(again) << again.error() << log_of("buyer");
  std::cout << fmt::format("[model recovered] the next call was answered in {:.2f} s: {}\n", again_s,
                           testing::streamed_text(*again));
  RecordProperty("next_call_ms", static_cast<int>(again_s * 1000));
  EXPECT_EQ(testing::streamed_text(*again), "The model answers again.") << *again << log_of("buyer");
  EXPECT_LE(again_s, 10.0) << *again;
  const auto reservations = stub_.mesh().reservations;
  ASSERT_EQ(reservations.size(), reserved_before + 1) << log_of("buyer");
  EXPECT_EQ(reservations.back()["body"]["host"], host_id_);
}

// A host whose model stalled is taken back on its program's answer to a dial, which says nothing
// of the model: a model still stuck costs the call only the short wait for the first piece, not
// the answer wait, and the call says so in the host's words with nothing paid. The host stays
// one that may recover: once its model answers, the next call has it back.
TEST_F(MeshHostGone, AHostWhoseModelIsStillStuckWhenTakenBackCostsTheCallOnlyItsShortWait) {
  env_.push_back("VELK_MESH_PING_MS=500");
  env_.push_back("VELK_MESH_ANSWER_WAIT_MS=10000");
  env_.push_back("VELK_MESH_PROBATION_MS=1500");
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const Abandoned out = call_abandoned([] {});
  ASSERT_TRUE(out.failure.empty()) << out.failure << log_of("buyer");
  ASSERT_NE(out.body.find("has gone silent"), std::string::npos) << out.body;
  const std::size_t reserved_before = stub_.mesh().reservations.size();
  const std::size_t asked_model_before = ollama_.chat_requests().size();
  // The model is still stuck: it takes the request and says nothing.
  ollama_.push_chat([] {
    auto reply = testkit::OllamaStub::ndjson_reply({});
    reply.stall = true;
    return reply;
  }());
  const auto asked_at = Clock::now();
  const net::Response stuck = net::fetch(testing::api_request(api_port_, token_,
                                                              {{"model", "mesh:" + kModel},
                                                               {"messages", json::array({{{"role", "user"}, {"content", "Again"}}})}}),
                                         testing::api_limits())
                                  .value_or(net::Response{});
  const double stuck_s = std::chrono::duration<double>(Clock::now() - asked_at).count();
  std::cout << fmt::format("[still stuck] the call after the take-back was answered in {:.2f} s\n", stuck_s);
  RecordProperty("stuck_call_ms", static_cast<int>(stuck_s * 1000));
  // The host was dialled, reserved once and its model asked: the short wait is what ended it.
  EXPECT_EQ(stub_.mesh().reservations.size(), reserved_before + 1) << log_of("buyer");
  EXPECT_TRUE(testing::wait_until([&] { return ollama_.chat_requests().size() > asked_model_before; }));
  EXPECT_LE(stuck_s, 6.0) << "the first piece is waited for 1.5 s, the answer wait is 10 s: " << stuck.body;
  EXPECT_EQ(stuck.status, 502) << stuck.body;
  EXPECT_NE(stuck.body.find("has gone silent"), std::string::npos) << stuck.body;
  ASSERT_NO_FATAL_FAILURE(expect_paid_nothing(true));

  // Its model is back: the next call has the host again at once.
  ollama_.push_chat(testkit::OllamaStub::ndjson_reply({line("The model answers again."), last_line(12, 5)}));
  const auto again_at = Clock::now();
  auto again = testing::api_stream(api_port_, token_, std::string("Tell me a long story"));
  const double again_s = std::chrono::duration<double>(Clock::now() - again_at).count();
  ASSERT_TRUE(again) << again.error() << log_of("buyer");
  EXPECT_EQ(testing::streamed_text(*again), "The model answers again.") << *again << log_of("buyer");
  EXPECT_LE(again_s, 6.0) << *again;
  EXPECT_EQ(stub_.mesh().reservations.back()["body"]["host"], host_id_);
}

// A host whose model stalled and whose program is then gone stays aside: the next call's short
// look at it finds nobody, and the call says what happened, with no new reservation; the calls
// after it do not look again.
TEST_F(MeshHostGone, AHostGoneAfterItsModelStalledStaysAsideAndIsLookedAtOnceOnly) {
  env_.push_back("VELK_MESH_PING_MS=500");
  env_.push_back("VELK_MESH_ANSWER_WAIT_MS=4000");
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const Abandoned out = call_abandoned([] {});
  ASSERT_TRUE(out.failure.empty()) << out.failure << log_of("buyer");
  ASSERT_NE(out.body.find("has gone silent"), std::string::npos) << out.body;
  ASSERT_EQ(::kill(host_pid_, SIGKILL), 0);
  ::waitpid(host_pid_, nullptr, 0);
  const std::size_t reserved_before = stub_.mesh().reservations.size();
  // The cloud goes on listing it: only the look tells that it is gone.
  const auto asked_at = Clock::now();
  const net::Response again = net::fetch(testing::api_request(api_port_, token_,
                                                              {{"model", "mesh:" + kModel},
                                                               {"messages", json::array({{{"role", "user"}, {"content", "Again"}}})}}),
                                         testing::api_limits())
                                  .value_or(net::Response{});
  const double again_s = std::chrono::duration<double>(Clock::now() - asked_at).count();
  std::cout << fmt::format("[stalled, then gone] the next call was answered in {:.2f} s: {}\n", again_s,
                           again.body.substr(0, 200));
  RecordProperty("next_call_ms", static_cast<int>(again_s * 1000));
  EXPECT_EQ(again.status, 502) << again.body;
  EXPECT_NE(again.body.find("has gone silent"), std::string::npos) << again.body;
  EXPECT_LE(again_s, 5.0) << again.body;
  EXPECT_EQ(stub_.mesh().reservations.size(), reserved_before) << log_of("buyer");
  // A look that found nobody is the last: the call after it does not dial the host again.
  const net::Response third = net::fetch(testing::api_request(api_port_, token_,
                                                              {{"model", "mesh:" + kModel},
                                                               {"messages", json::array({{{"role", "user"}, {"content", "Third"}}})}}),
                                         testing::api_limits())
                                  .value_or(net::Response{});
  EXPECT_EQ(third.status, 502) << third.body;
  EXPECT_NE(third.body.find("has gone silent"), std::string::npos) << third.body;
  const std::string log = log_of("buyer");
  std::size_t looks = 0;
  for (std::size_t at = log.find("Anbieter weiter still"); at != std::string::npos; at = log.find("Anbieter weiter still", at + 1))
    ++looks;
  EXPECT_EQ(looks, 1u) << log;
  EXPECT_EQ(stub_.mesh().reservations.size(), reserved_before) << log;
}

// The host's owner quits the program while it answers: the host signs off ("bye") and the buyer's
// user is told that the host stopped sharing, not to check their own connection, and pays nothing.
TEST_F(MeshHostGone, AHostWhoseOwnerQuitsMidAnswerIsNamedAsLeavingAndPaidNothing) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const Abandoned out = call_abandoned([&] { ::kill(host_pid_, SIGTERM); });
  ASSERT_TRUE(out.failure.empty()) << out.failure << log_of("buyer");
  std::cout << fmt::format("[host left] the error came {:.2f} s after the host's last piece\n", out.after_piece_s);
  RecordProperty("error_after_last_piece_ms", static_cast<int>(out.after_piece_s * 1000));
  EXPECT_LE(out.after_piece_s, 5.0) << out.body;
  EXPECT_NE(out.body.find("stopped sharing in the middle of the answer"), std::string::npos) << out.body;
  EXPECT_EQ(out.body.find("Check your connection"), std::string::npos) << out.body;
  ASSERT_NO_FATAL_FAILURE(expect_paid_nothing(false));
  ::waitpid(host_pid_, nullptr, 0);
}

}  // namespace
}  // namespace velk::app
