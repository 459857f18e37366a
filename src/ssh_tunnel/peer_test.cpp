#include "ssh_tunnel/peer.hpp"

#include <gtest/gtest.h>

namespace velk::ssh_tunnel {
namespace {

// Lines as the kernel writes them: the tunnel's listener on 0x9C40 (40000), a client on 0xA1B2
// (41394) owned by uid 1000, the accepted end owned by uid 0, and a stranger's client on 0xA1B3.
constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
    "   1: 0100007F:A1B2 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:9C40 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:A1B3 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 65534        0 4 1 0 20 4 30 10 -1\n"
    "   4: 0200007F:A1B4 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 5 1 0 20 4 30 10 -1\n";

TEST(TunnelPeer, TheClientSocketsOwnerIsFoundByBothPorts) {
  struct Case {
    std::uint16_t client, server;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {0xA1B2, 0x9C40, 1000},          // the client's own line, not the accepted end's
      {0xA1B3, 0x9C40, 65534},         // another user
      {0x9C40, 0xA1B2, 0},             // the accepted end, seen the other way round
      {0xA1B4, 0x9C40, std::nullopt},  // 127.0.0.2 is not the listener's address
      {0xA1B2, 0x9C41, std::nullopt},  // another listener
      {0x1234, 0x9C40, std::nullopt},  // gone
  };
  for (const auto& c : cases) EXPECT_EQ(socket_owner(kTable, c.client, c.server), c.owner) << c.client;
}

TEST(TunnelPeer, DamagedTablesFindNobody) {
  for (const char* table : {"", "heading only\n",
                            "h\n   1: 0100007F:A1B2 0100007F:9C40 01 00000000:00000000 00:00000000 00000000\n",
                            "h\n   1: 0100007F:A1B2 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 x1\n",
                            "h\n   1: 0100007F:A1B2X 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 1\n"}) {
    EXPECT_EQ(socket_owner(table, 0xA1B2, 0x9C40), std::nullopt) << table;
  }
}

}  // namespace
}  // namespace velk::ssh_tunnel
