#include "mesh/quic/first_flight.hpp"

#include <gtest/gtest.h>

#include "mesh/quic/test_endpoints.hpp"
#include "mesh/quic/ticket_box.hpp"

namespace velk::mesh::quic::detail {
namespace {

using namespace velk::mesh::quic::testing;

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// A client's real first Initial packet gives up the sealed ticket in its hello, without a
// connection, for tickets as short as a word and as long as a mesh reservation; the node dialled
// opens it to the very ticket sent. A first flight without a ticket gives none.
TEST(MeshQuicFirstFlight, TheTicketInAClientsFirstInitialIsReadWithoutAConnection) {
  const TicketOpener host_opens(seed_of(1));
  const NodeKey host = public_key_of(seed_of(1));
  // A reservation as a buyer carries it: a signed record of ids, keys and a signature in hex.
  const std::string reservation = R"({"body":{"buyer":")" + std::string(64, 'b') + R"(","expires":1893456000,)" +
                                  R"("host":")" + std::string(64, 'h') + R"(","id":"r-)" + std::string(32, '7') +
                                  R"(","model":"qwen2.5:14b-instruct","price_in":120,"price_out":480,)" +
                                  R"("tokens":200000},"key":")" + std::string(64, 'k') + R"(","sig":")" +
                                  std::string(128, 's') + R"("})";
  for (const std::string& ticket : {std::string("reserved"), reservation}) {
    SCOPED_TRACE(ticket.size());
    const std::string initial = first_initial(2, host, ticket);
    ASSERT_FALSE(initial.empty()) << "the client sent nothing";
    auto hello = initial_hello(bytes_of(initial), initial.size());
    ASSERT_TRUE(hello) << "the Initial did not open";
    auto sealed = first_flight_ticket(bytes_of(initial), initial.size());
    ASSERT_TRUE(sealed) << "no ticket in a hello of " << hello->size() << " bytes in one packet of "
                        << initial.size();
    auto opened = host_opens.open(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->ticket, ticket);
  }
  const std::string plain = first_initial(2, host);
  ASSERT_FALSE(plain.empty());
  EXPECT_TRUE(initial_hello(bytes_of(plain), plain.size())) << "a hello without a ticket is a hello";
  EXPECT_FALSE(first_flight_ticket(bytes_of(plain), plain.size()));
}

// What is no client's first Initial, or was changed on the way, gives nothing (and costs one
// failed decryption at most); a hello cut before the extension ends keeps it.
TEST(MeshQuicFirstFlight, AChangedOrForeignDatagramGivesNoTicket) {
  const NodeKey host = public_key_of(seed_of(1));
  const std::string initial = first_initial(2, host, "reserved");
  ASSERT_TRUE(first_flight_ticket(bytes_of(initial), initial.size()));
  struct Case {
    const char* what;
    std::string datagram;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"cut in its header", initial.substr(0, 12)},
      {"cut in its payload", initial.substr(0, initial.size() / 2)},
      {"a short-header packet", std::string(1, '\x40') + initial.substr(1)},
      {"another version", initial.substr(0, 4) + '\x02' + initial.substr(5)},
      {"a Handshake packet", std::string(1, static_cast<char>((initial[0] & 0xcf) | 0x20)) + initial.substr(1)},
  };
  for (std::size_t at : {initial.size() / 2, initial.size() - 1}) {
    std::string changed = initial;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    cases.push_back({"one payload bit changed", changed});
  }
  {
    std::string other_id = initial;
    other_id[6] = static_cast<char>(other_id[6] ^ 0x01);  // the first byte of the destination ID
    cases.push_back({"another destination ID", other_id});
  }
  for (const auto& c : cases)
    EXPECT_FALSE(first_flight_ticket(bytes_of(c.datagram), c.datagram.size())) << c.what;

  auto hello = initial_hello(bytes_of(initial), initial.size());
  ASSERT_TRUE(hello);
  const auto whole = hello_extension(*hello, kTicketExtension);
  ASSERT_TRUE(whole);
  const std::size_t ends_at = hello->find(*whole) + whole->size();
  EXPECT_FALSE(hello_extension(hello->substr(0, ends_at - 1), kTicketExtension)) << "a cut extension";
  EXPECT_EQ(hello_extension(hello->substr(0, ends_at), kTicketExtension), whole);
  EXPECT_FALSE(hello_extension(*hello, 0x7777)) << "an extension the hello lacks";
  EXPECT_FALSE(hello_extension(std::string(1, '\x02') + hello->substr(1), kTicketExtension)) << "no client hello";
}

}  // namespace
}  // namespace velk::mesh::quic::detail
