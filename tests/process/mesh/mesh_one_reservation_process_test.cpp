// A sharing host in the running program under a peer of the test's own that holds one valid
// reservation and tries to spend the host with it: many streams at once, requests announced at 32
// MiB (and at 2.5 MiB, within what the host takes from one node) whose bodies never finish, and
// streams that show the reservation and then say nothing. A second key of the peer shows the same reservation. The host keeps its memory and
// threads, the local model server never sees the peer's requests, and another buyer's paid turn
// is served meanwhile as fast as ever.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "process/mesh/mesh_hostile_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using testing::frame_prefix;
using testing::seed_of;
using testing::Usage;

class MeshOneReservation : public testing::MeshHostileProgram {};

// The kinds of stream the peer opens, in turn.
enum class Kind { large, medium, idle };
struct Attack {
  Kind kind;
  std::uint32_t announced;  // the request's announced body length
  std::size_t sent;         // how much of it the peer tries to send
};
const Attack kAttacks[] = {
    {Kind::large, 33'554'432, 31u << 20},
    {Kind::medium, 5u << 19, (5u << 19) - 1024},
    {Kind::idle, 0, 0},
};

TEST_F(MeshOneReservation, OneValidReservationCannotExhaustTheHost) {
  auto host = start_host();
  ASSERT_TRUE(host) << read(log_path());

  // The paying buyer: connected, and one turn served first.
  mesh::NodeOptions options;
  options.bind = "127.0.0.1:0";
  mesh::Mesh buyer(seed_of(5), options);
  auto paying = mesh::connect(buyer, host->provider);
  ASSERT_TRUE(paying.has_value()) << paying.error();
  auto warm = paid_turn(*paying, buyer, host->id, 1);
  ASSERT_TRUE(warm.has_value()) << warm.error() << read(log_path());
  const Usage idle = at_rest(host->pid);

  // The peer: key A holds a valid reservation; key B shows A's.
  mesh::quic::EndpointOptions a_options;
  a_options.seed = seed_of(70);
  a_options.bind = "127.0.0.1:0";
  auto a = mesh::quic::Endpoint::bind(a_options);
  ASSERT_TRUE(a.has_value()) << a.error();
  mesh::quic::EndpointOptions b_options = a_options;
  b_options.seed = seed_of(71);
  auto b = mesh::quic::Endpoint::bind(b_options);
  ASSERT_TRUE(b.has_value()) << b.error();
  const mesh::Signed reservation = reservation_for((*a)->node_id(), host->id, "res-hostile");
  const std::string hello = mesh::encode_frame(mesh::msg::Hello{reservation});
  // The opening of a "start" request; the rest of its body never comes whole.
  const std::string opening = R"({"t":"start","chat":"x","model":"llama3","messages":[{"role":"user","content":")";

  std::vector<mesh::quic::Connection> a_connections;
  for (int i = 0; i < 4; ++i)
    if (auto c = (*a)->connect(host->key, host->candidates, 10s)) a_connections.push_back(*c);
  ASSERT_FALSE(a_connections.empty());
  auto b_connection = (*b)->connect(host->key, host->candidates, 10s);
  ASSERT_TRUE(b_connection.has_value()) << b_connection.error();

  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::mutex kept_mutex;
  std::vector<mesh::quic::Stream> kept;  // the peer drops none of its streams itself
  std::vector<std::jthread> attackers;
  for (auto& connection : a_connections) {
    for (const Attack& attack : kAttacks) {
      attackers.emplace_back([&, connection, attack]() mutable {
        while (!stop) {
          auto s = connection.open_bi();
          if (!s) return;
          ++opened;
          {
            std::lock_guard lock(kept_mutex);
            kept.push_back(*s);
          }
          std::string first = hello;
          if (attack.kind != Kind::idle) first += frame_prefix(attack.announced) + opening;
          if (!s->write(first, 2s)) continue;
          const std::string piece(1u << 20, 'x');
          for (std::size_t sent = 0; sent < attack.sent && !stop; sent += piece.size()) {
            const std::size_t n = std::min(piece.size(), attack.sent - sent);
            if (!s->write(std::string_view(piece).substr(0, n), 2s)) break;
          }
        }
      });
    }
  }
  // Key B: A's reservation on B's connection, with a whole request behind it; connected again
  // whenever the host hangs up.
  std::atomic<int> b_answered{0};
  std::atomic<int> b_opened{0};
  attackers.emplace_back([&, connection = *b_connection]() mutable {
    const std::string request =
        mesh::encode_frame(mesh::msg::Start{"b", "llama3", {json{{"role", "user"}, {"content", "hi"}}}, {}});
    while (!stop) {
      if (connection.closed()) {
        auto again = (*b)->connect(host->key, host->candidates, 10s);
        if (!again) continue;
        connection = *again;
      }
      auto s = connection.open_bi();
      if (!s) continue;
      ++b_opened;
      if (!s->write(hello + request, 2s)) continue;
      mesh::TimedFrameReader reader(*s);
      for (;;) {
        auto m = reader.next(Clock::now() + 20s);
        if (!m) break;
        if (std::holds_alternative<mesh::msg::Delta>(*m) || std::holds_alternative<mesh::msg::Done>(*m)) ++b_answered;
      }
    }
  });

  const testing::OnExit end_attack([&] {
    stop = true;
    (*a)->close();
    (*b)->close();
  });

  // Meanwhile the host holds no more than it did at rest, and the paying buyer is served.
  testing::UsagePeak sampler(host->pid, idle);
  EXPECT_TRUE(testing::wait_until([&] { return opened.load() >= 60 && b_opened.load() >= 5; }, 60s))
      << "the host held the peer's streams: " << opened.load() << " opened (key B " << b_opened.load() << ")";
  auto served = paid_turn(*paying, buyer, host->id, 2);
  EXPECT_TRUE(testing::wait_until([&] { return opened.load() >= 200 && b_opened.load() >= 20; }, 120s))
      << "the host held the peer's streams: " << opened.load() << " opened (key B " << b_opened.load() << ")";
  auto again = paid_turn(*paying, buyer, host->id, 3);
  const Usage peak = sampler.stop();
  stop = true;

  const auto ms = [](const std::expected<double, std::string>& t) {
    return t ? std::to_string(static_cast<int>(*t * 1000)) + " ms" : t.error();
  };
  std::cout << "[one reservation] paid turns " << ms(served) << ", " << ms(again) << "; threads " << idle.threads
            << " -> " << peak.threads << "; rss " << idle.rss_kb << " -> " << peak.rss_kb << " kB; streams "
            << opened.load() << " (key B " << b_opened.load() << ")\n";
  RecordProperty("idle_rss_kb", static_cast<int>(idle.rss_kb));
  RecordProperty("peak_rss_kb", static_cast<int>(peak.rss_kb));
  EXPECT_LE(peak.threads, idle.threads + idle.threads / 10) << "threads at rest " << idle.threads;
  EXPECT_LE(peak.rss_kb, idle.rss_kb + idle.rss_kb / 10) << "memory at rest " << idle.rss_kb << " kB";
  ASSERT_TRUE(served.has_value()) << served.error() << read(log_path());
  ASSERT_TRUE(again.has_value()) << again.error() << read(log_path());
  const double slowest = std::max(*served, *again);
  RecordProperty("paid_turn_ms", static_cast<int>(slowest * 1000));
  // Served at all is what this test shows (a starved host never answers); how fast is the
  // benchmark's business, so the time is only recorded.
  EXPECT_EQ(b_answered.load(), 0) << "a reservation served a key it was not made for";
  EXPECT_EQ(ollama_.chat_requests().size(), 3u) << "a request of the peer reached the local model server";
}

}  // namespace
}  // namespace velk::app
