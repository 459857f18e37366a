// A buyer's reservation in the first flight of its connection to a sharing host in the running
// program: what anyone on the path reads of that flight, and what copies of it sent by other keys
// get while a flood of fresh keys from two hundred networks goes on.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <thread>

#include "mesh/quic/udp_forwarder_test_helper.hpp"
#include "process/mesh/mesh_flood.hpp"
#include "process/mesh/mesh_hostile_fixture.hpp"
#include "testkit/mesh_client_hello.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using testing::seed_of;

mesh::NodeOptions buyer_options() {
  mesh::NodeOptions options;
  options.bind = "127.0.0.1:0";
  options.connect_limit = 20s;
  return options;
}

std::shared_ptr<mesh::quic::Endpoint> endpoint_of(std::uint8_t fill) {
  mesh::quic::EndpointOptions options;
  options.seed = seed_of(fill);
  options.bind = "127.0.0.1:0";
  auto bound = mesh::quic::Endpoint::bind(options);
  if (!bound) ADD_FAILURE() << bound.error();
  return bound ? *bound : nullptr;
}

// Another key dialling the host with a copy of a ticket over a path that carries nothing back:
// its handshake never finishes. It dials until it goes.
struct StalledDial {
  StalledDial(std::uint8_t fill, const mesh::quic::NodeKey& host, const mesh::quic::SocketAddress& at,
              const std::string& ticket)
      : path(at), endpoint(endpoint_of(fill)) {
    path.drop_replies(true);
    if (endpoint)
      dial = std::jthread([this, host, ticket] { (void)endpoint->connect(host, {path.address()}, 60s, ticket); });
  }
  ~StalledDial() {
    if (endpoint) endpoint->close();
  }
  mesh::quic::testing::UdpForwarder path;
  std::shared_ptr<mesh::quic::Endpoint> endpoint;
  std::jthread dial;
};

class MeshTicket : public testing::MeshHostileProgram {};

// The buyer dials the host with its reservation in the first flight, through a path that keeps
// what it carries. The ClientHello read from those datagrams (as anyone on the path can) holds
// none of the reservation's fields; the host still takes the connection.
TEST_F(MeshTicket, TheClientHelloCarriesNoFieldOfTheTicketReadable) {
  auto host = start_host();
  ASSERT_TRUE(host) << read(log_path());
  mesh::quic::testing::UdpForwarder path(host->candidates.at(0));
  mesh::Mesh buyer(seed_of(5), buyer_options());
  const mesh::Signed reservation = reservation_for(buyer.node_id, host->id, "res-sealed");
  mesh::Provider via = host->provider;
  via.addrs = {mesh::quic::format_socket_address(path.address())};
  auto connection = mesh::connect(buyer, via, mesh::reservation_ticket(reservation));
  ASSERT_TRUE(connection) << connection.error();

  auto hello = testkit::client_hello_of(path.from_client());
  ASSERT_TRUE(hello) << hello.error();
  ASSERT_NE(hello->find("velk/mesh/1"), std::string::npos) << "not the mesh's ClientHello";
  std::cout << "[sealed ticket] ClientHello of " << hello->size() << " bytes\n";
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"the buyer's key", buyer.node_id},
      {"the host's key", host->id},
      {"the model", "llama3"},
      {"the reservation's id", "res-sealed"},
      {"the prices", "\"price_in\":100,\"price_out\":200"},
      {"the budget", "\"tokens\":100000"},
      {"the cloud's signature", reservation.sig},
  };
  for (const auto& [name, text] : fields)
    EXPECT_EQ(hello->find(text), std::string::npos) << name << " travels readable in the ClientHello";
}

// Two other keys send the owner's ticket and never finish their handshakes; a third finishes its
// own. Then the owner dials with the ticket while fresh keys from two hundred networks flood the
// host, and shows its reservation only once the flood has pushed the finished copy out and up to
// the host's pool of newcomers got in after it. The owner keeps its place and its turn is served;
// the copy holds none.
TEST_F(MeshTicket, ACopiedTicketHoldsNoPlaceAndItsOwnerOutlastsAFloodFromTwoHundredNetworks) {
  // The host's pool of unproven connections, and twice its bound of them per network.
  constexpr int kPool = 64;
  constexpr int kShownAfter = 16;
  auto host = start_host();
  ASSERT_TRUE(host) << read(log_path());
  testing::KeyFlood flood(host->key, host->candidates, testing::two_hundred_networks(), 20);
  ASSERT_TRUE(testing::wait_until([&] { return flood.made() >= 400; }, 180s))
      << flood.connected() << " of " << flood.made() << " flooding keys connected";

  mesh::Mesh owner(seed_of(5), buyer_options());
  const std::string ticket = mesh::reservation_ticket(reservation_for(owner.node_id, host->id, "res-owned"));
  std::vector<std::unique_ptr<StalledDial>> stalled;
  for (std::uint8_t fill : {6, 7}) stalled.push_back(std::make_unique<StalledDial>(fill, host->key, host->candidates.at(0), ticket));
  for (const auto& copy : stalled)
    ASSERT_TRUE(testing::wait_until([&] { return !copy->path.from_client().empty(); })) << "a copy never went out";
  // A newcomer may be pushed out by the flood before its handshake is done: it dials again.
  auto copier = endpoint_of(8);
  ASSERT_TRUE(copier);
  std::optional<mesh::quic::Connection> copied;
  ASSERT_TRUE(testing::wait_until([&] {
    if (auto c = copier->connect(host->key, host->candidates, 5s, ticket)) copied = *c;
    return copied.has_value();
  })) << "the finished copy never got in";

  const auto start = std::chrono::steady_clock::now();
  auto owned = mesh::connect(owner, host->provider, ticket);
  const double connect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(owned) << owned.error();
  // The owner waits for the host's pool's worth of newcomers, but shows itself within 8 s: the
  // host closes a connection that shows no reservation 10 s after its handshake.
  const int connected_at = flood.connected();
  (void)testing::wait_until(
      [&] { return owned->closed() || (copied->closed() && flood.connected() >= connected_at + kPool); }, 8s);
  const int newcomers = flood.connected() - connected_at;
  std::cout << "[copied ticket] owner connected in " << connect_s * 1000 << " ms; " << newcomers
            << " flooding keys got in after it; the copy " << (copied->closed() ? "pushed out" : "still held")
            << "; the owner " << (owned->closed() ? "pushed out" : "kept its place") << "\n";
  RecordProperty("connect_ms", static_cast<int>(connect_s * 1000));
  RecordProperty("newcomers_after_owner", newcomers);
  ASSERT_GE(newcomers, kShownAfter) << "the flood stalled at " << flood.connected() << " keys";
  EXPECT_TRUE(copied->closed()) << "another key's copy of the ticket kept a place";
  ASSERT_FALSE(owned->closed()) << "the flood pushed the ticket's owner out: " << owned->close_info()->text;

  auto turn = paid_turn(*owned, owner, host->id, 1);
  ASSERT_TRUE(turn.has_value()) << turn.error() << read(log_path());
}

}  // namespace
}  // namespace velk::app
