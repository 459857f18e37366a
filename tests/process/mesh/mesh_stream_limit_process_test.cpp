// A sharing host in the running program under one buyer that uses all of its streams at once,
// back to back (each chat's turn, then its end): each lane sends its receipt's countersignature, drops the stream at once (so QUIC
// hands the stream's credit back as soon as the host has the last bytes) and opens its next one
// as soon as the host allows it. No turn may be turned away for the buyer's own places: a turn's
// places are free before the buyer can open the stream that follows it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "process/mesh/mesh_hostile_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using testing::seed_of;

class MeshStreamLimit : public testing::MeshHostileProgram {};

TEST_F(MeshStreamLimit, FiveHundredTurnsBackToBackAtTheStreamLimitAreAllServed) {
  auto host = start_host();
  ASSERT_TRUE(host) << read(log_path());
  ollama_.on("POST", "/api/chat", [](const testkit::RecordedRequest&) {
    return testkit::OllamaStub::ndjson_reply(
        {{{"message", {{"role", "assistant"}, {"content", "served"}}}, {"done", false}},
         {{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}, {"prompt_eval_count", 5}, {"eval_count", 2}}});
  });

  mesh::NodeOptions options;
  options.bind = "127.0.0.1:0";
  mesh::Mesh buyer(seed_of(6), options);
  auto connection = mesh::connect(buyer, host->provider);
  ASSERT_TRUE(connection.has_value()) << connection.error();

  // As many lanes as the host lets one connection have streams open.
  constexpr int kLanes = 8;
  constexpr int kTurns = 500;
  std::atomic<int> next{0};
  std::atomic<int> served{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto fail = [&](std::string why) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(why));
  };
  {
    std::vector<std::jthread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
      lanes.emplace_back([&] {
        for (int n; (n = next++) < kTurns;) {
          const std::string chat = "turn-" + std::to_string(n);
          auto stream = connection->open_bi(60s);
          if (!stream) {
            fail(chat + ": " + stream.error());
            continue;
          }
          const mesh::Signed reservation = reservation_for(buyer.node_id, host->id, "res-" + chat);
          if (!mesh::send_frame(*stream, mesh::msg::Hello{reservation}) ||
              !mesh::send_frame(*stream, mesh::msg::Start{chat, "llama3",
                                                          {nlohmann::json{{"role", "user"}, {"content", "hi"}}}, {}})) {
            fail(chat + ": send failed");
            continue;
          }
          mesh::TimedFrameReader reader(*stream);
          for (;;) {
            auto m = reader.next(Clock::now() + 60s);
            if (!m) {
              fail(chat + ": " + m.error());
              break;
            }
            if (auto* e = std::get_if<mesh::msg::Error>(&*m)) {
              fail(chat + ": " + e->code + ": " + e->message);
              break;
            }
            if (auto* d = std::get_if<mesh::msg::Done>(&*m)) {
              (void)mesh::send_frame(*stream, mesh::msg::Ack{chat, shared::sign_hex(buyer.secret,
                                                                                   mesh::receipt_signing_payload(
                                                                                       d->receipt))});
              (void)stream->finish();
              ++served;
              break;
            }
          }
          // The stream (and the reader's copy) goes here, the host's end not waited for. The chat
          // is ended on a stream of its own, as a buyer ends one: the host holds a bounded number of
          // a buyer's chats.
          auto end = connection->open_bi(60s);
          if (!end) {
            fail(chat + " end: " + end.error());
            continue;
          }
          (void)mesh::send_frame(*end, mesh::msg::End{chat});
          (void)end->finish();
          mesh::TimedFrameReader end_reader(*end);
          if (auto m = end_reader.next(Clock::now() + 60s); m)
            if (auto* e = std::get_if<mesh::msg::Error>(&*m)) fail(chat + " end: " + e->code + ": " + e->message);
        }
      });
    }
  }
  std::cout << "[stream limit] " << served.load() << " of " << kTurns << " turns served, " << failures.size()
            << " refused or failed\n";
  RecordProperty("refused", static_cast<int>(failures.size()));
  EXPECT_EQ(served.load(), kTurns);
  EXPECT_TRUE(failures.empty()) << failures.size() << " turns failed, the first: " << failures.front()
                                << read(log_path());
}

}  // namespace
}  // namespace velk::app
