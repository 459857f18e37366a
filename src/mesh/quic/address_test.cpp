/*
 * Checks the address text forms, the comparison of plain and mapped IPv4, the listing of reachable
 * addresses and the order of dial candidates. The interface listing depends on the machine running
 * the test, so only properties of its entries are checked, not their number.
 */
#include "mesh/quic/address.hpp"

#include <gtest/gtest.h>

#include "mesh/quic/endpoint.hpp"

namespace velk::mesh::quic {
namespace {

TEST(SocketAddressText, ParsesAndWritesBack) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  };
  // The ports 0 and 65535 are the accepted ends of the range, with 65536 just beyond it. The
  // refused hosts cover missing brackets, a missing colon after the bracket, and names.
  const Case cases[] = {
      {"192.0.2.7:4433", "192.0.2.7:4433"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[2001:db8::1]:4433", "[2001:db8::1]:4433"},
      {"[::]:65535", "[::]:65535"},
      {"192.0.2.7:65536", nullptr},
      {"192.0.2.7", nullptr},
      {"192.0.2.7:", nullptr},
      {"192.0.2.7:-1", nullptr},
      {"2001:db8::1:4433", nullptr},
      {"[2001:db8::1]4433", nullptr},
      {"relay.example.com:443", nullptr},
      {"not an address", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    if (!c.written) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(format_socket_address(*parsed), c.written);
  }
}

TEST(SocketAddressText, MappedIpv4ReadsAsIpv4AndComparesByValue) {
  auto v4 = *parse_socket_address("198.51.100.2:9");
  auto mapped = to_ipv6(v4);
  EXPECT_EQ(mapped.family(), AF_INET6);
  EXPECT_EQ(mapped.port(), 9);
  EXPECT_EQ(format_socket_address(mapped), "198.51.100.2:9");
  // The text is equal but the families differ, so the values do not compare equal.
  EXPECT_FALSE(mapped == v4);
  EXPECT_TRUE(v4 == *parse_socket_address("198.51.100.2:9"));
  EXPECT_FALSE(v4 == *parse_socket_address("198.51.100.2:10"));
}

TEST(ReachableAddresses, SpecificBindIsItselfWildcardListsInterfacesWithThePort) {
  EXPECT_EQ(reachable_addresses(*parse_socket_address("127.0.0.1:5000")), std::vector<std::string>{"127.0.0.1:5000"});
  // With no interface up besides loopback the list is empty and the loop checks nothing.
  for (auto& a : reachable_addresses(*parse_socket_address("0.0.0.0:5001"))) {
    auto parsed = parse_socket_address(a);
    ASSERT_TRUE(parsed) << a;
    EXPECT_EQ(parsed->port(), 5001);
    EXPECT_EQ(parsed->family(), AF_INET);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_NE(a.rfind("127.", 0), 0u) << "loopback is no address for other machines";
  }
}

TEST(DialCandidates, DirectAddressesInOrderThenTheRelayUnparsableSkipped) {
  // The first entry has no port and the last has a stray letter after its port, which leaves two
  // direct addresses and the relay.
  auto list = dial_candidates({"no address", "192.0.2.1:7", "[2001:db8::2]:8", "192.0.2.1:7x"}, "203.0.113.9:3478");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(format_socket_address(list[0]), "192.0.2.1:7");
  EXPECT_EQ(format_socket_address(list[1]), "[2001:db8::2]:8");
  EXPECT_EQ(format_socket_address(list[2]), "203.0.113.9:3478");
  EXPECT_TRUE(dial_candidates({}, "").empty());
  EXPECT_TRUE(dial_candidates({}, "https://relay.example").empty());
  // A relay that is also a direct address is dialled once.
  EXPECT_EQ(dial_candidates({"192.0.2.1:7"}, "192.0.2.1:7").size(), 1u);
}

}  // namespace
}  // namespace velk::mesh::quic
