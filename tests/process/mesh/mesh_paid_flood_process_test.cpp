// Two running programs on the compute mesh, a host and a buyer that has bought from it once, while
// fresh keys of the test's own (none of which ever shows a reservation) flood the host from two
// hundred and from a thousand networks. The buyer's local API calls during the flood are all
// answered: its connection keeps its place, and when the host closes it in the middle of the
// flood (the host stops sharing and starts again), the buyer dials again and its dial with the
// reservation in the first flight gets in at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "process/mesh/local_api_client.hpp"
#include "process/mesh/mesh_flood.hpp"
#include "process/mesh/mesh_pair_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

// What the buyer's calls during one flood came to.
struct Calls {
  int answered = 0;
  std::vector<double> ms;             // each call's time, in its order
  std::vector<std::string> failures;  // why a call was not answered
};

class MeshPaidFlood : public testing::MeshPairProgram {
 protected:
  // The calls made while one flood goes on.
  static constexpr int kCalls = 20;
  static constexpr int kFloodThreads = 20;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MeshPairProgram::SetUp());
    ollama_.on("POST", "/api/chat", [](const testkit::RecordedRequest&) {
      return testkit::OllamaStub::ndjson_reply({line("Served."), last_line(10, 3)});
    });
  }

  // The host sharing, the buyer buying with its local API open, and one call already answered
  // over the mesh (the pair's connection and the buyer's reservation are in place).
  void start_pair() {
    host_ = launch("host", &host_pid_);
    ASSERT_TRUE(host_);
    const auto host_id = start_host(*host_);
    ASSERT_TRUE(host_id) << log_of("host");
    auto key = mesh::quic::parse_node_key(*host_id);
    ASSERT_TRUE(key);
    host_key_ = *key;
    const std::string address = stub_.requests_to("/api/mesh/announce")[0].json()["addrs"][0];
    candidates_ = mesh::quic::dial_candidates({"127.0.0.1:" + address.substr(address.rfind(':') + 1)}, "");
    api_port_ = testkit::free_port();
    env_.push_back("VELK_LOCAL_API_PORT=" + std::to_string(api_port_));
    buyer_ = launch("buyer", &buyer_pid_);
    ASSERT_TRUE(buyer_);
    ASSERT_TRUE(start_buyer(*buyer_, {{"local_api", true}, {"model_source", "shared"}})) << log_of("buyer");
    token_ = invoke(*buyer_, "get_local_api_token").get<std::string>();
    auto first = call(0);
    ASSERT_TRUE(first) << first.error() << log_of("buyer");
  }

  // One local API call of the buyer; its milliseconds, or why it was not answered.
  std::expected<double, std::string> call(int n) {
    const auto start = std::chrono::steady_clock::now();
    auto body = testing::api_stream(api_port_, token_, fmt::format("Question {}", n));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!body) return std::unexpected(fmt::format("{} after {:.0f} ms", body.error(), ms));
    if (testing::streamed_text(*body) != "Served.") return std::unexpected("not the host's answer: " + *body);
    return ms;
  }

  void calls(int count, Calls& out) {
    for (int i = 0; i < count; ++i) {
      auto took = call(static_cast<int>(out.ms.size() + out.failures.size()) + 1);
      if (took) {
        ++out.answered;
        out.ms.push_back(*took);
      } else {
        out.failures.push_back(took.error());
        out.ms.push_back(-1);
      }
    }
  }

  // How often the buyer's log says `text`.
  std::size_t occurrences(std::string_view text) const {
    const std::string log = log_of("buyer");
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++count;
    return count;
  }
  // How often the buyer heard its host sign off.
  std::size_t sign_offs() const { return occurrences("Anbieter hat sich abgemeldet"); }
  // The buyer's mesh lines, for a failure's message.
  std::string mesh_lines() const {
    std::string out;
    std::istringstream log(log_of("buyer"));
    for (std::string line; std::getline(log, line);)
      if (line.find("[MESH]") != std::string::npos) out += line + "\n";
    return out;
  }

  // The host stops sharing (closing the buyer's connection) and starts again; true once it
  // announces again and the buyer has seen its connection go.
  bool restart_sharing() {
    const std::size_t announces = stub_.requests_to("/api/mesh/announce").size();
    const std::size_t signed_off = sign_offs();
    const auto offering = [&] { return invoke(*host_, "mesh_status")["host"].value("offering", false); };
    invoke(*host_, "set_settings", {{"patch", {{"mesh_offer", false}}}});
    if (!testing::wait_until([&] { return !offering(); }, 60s)) return false;
    if (!testing::wait_until([&] { return sign_offs() > signed_off; }, 60s)) return false;
    invoke(*host_, "set_settings", {{"patch", {{"mesh_offer", true}}}});
    return testing::wait_until(
        [&] { return offering() && stub_.requests_to("/api/mesh/announce").size() > announces; }, 60s);
  }

  // `kCalls` calls of the buyer while fresh keys from `networks` networks flood the host; with
  // `close_midway` the host closes the buyer's connection after half of them.
  Calls through_flood(int networks, bool close_midway) {
    Calls out;
    testing::KeyFlood flood(host_key_, candidates_, testing::networks(networks), kFloodThreads);
    // Beside the keys that get in, handshakes that never finish keep the host's pool turning over.
    testing::HandshakeFlood handshakes(host_key_, candidates_, testing::networks(networks), kFloodThreads);
    if (!testing::wait_until([&] { return flood.made() >= 400; }, 180s)) {
      out.failures.push_back(fmt::format("the flood stalled: {} of {} keys connected", flood.connected(), flood.made()));
      return out;
    }
    if (!close_midway) {
      calls(kCalls, out);
    } else {
      calls(kCalls / 2, out);
      if (!restart_sharing()) {
        out.failures.push_back("the host did not stop and start sharing again");
        return out;
      }
      calls(kCalls - kCalls / 2, out);
    }
    std::cout << fmt::format(
        "[paid flood] {} networks{}: {} of {} answered; flooding keys {} made, {} connected; redials with the "
        "reservation so far {}; handshakes left unfinished {}; ms:",
        networks, close_midway ? ", connection closed midway" : "", out.answered, kCalls, flood.made(),
        flood.connected(), occurrences("erneut mit Reservierung"), handshakes.dialled());
    for (double ms : out.ms) std::cout << fmt::format(" {:.0f}", ms);
    std::cout << "\n";
    return out;
  }

  void expect_all_answered(const Calls& out, int networks) {
    std::string failures;
    for (const auto& f : out.failures) failures += "\n  " + f;
    EXPECT_EQ(out.answered, kCalls) << networks << " networks:" << failures;
    if (out.answered == 0) return;
    RecordProperty(fmt::format("slowest_call_ms_{}", networks),
                   static_cast<int>(*std::max_element(out.ms.begin(), out.ms.end())));
  }

  std::optional<Page> host_, buyer_;
  pid_t host_pid_ = -1, buyer_pid_ = -1;
  mesh::quic::NodeKey host_key_{};
  std::vector<mesh::quic::SocketAddress> candidates_;
  int api_port_ = 0;
  std::string token_;
};

TEST_F(MeshPaidFlood, ABuyerHoldingAReservationIsServedThroughFloodsFromTwoHundredAndAThousandNetworks) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  for (int networks : {200, 1000}) {
    const Calls out = through_flood(networks, false);
    expect_all_answered(out, networks);
    if (out.answered < kCalls) std::cout << mesh_lines();
  }
}

TEST_F(MeshPaidFlood, ABuyerWhoseConnectionTheHostClosedMidFloodGetsBackInWithItsReservation) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  for (int networks : {200, 1000}) {
    const Calls out = through_flood(networks, true);
    expect_all_answered(out, networks);
    if (out.answered < kCalls) std::cout << mesh_lines();
  }
}

}  // namespace
}  // namespace velk::app
