#pragma once
// What anyone on the path reads of a QUIC client's first flight: the keys of Initial packets
// come from the connection ID the client chose, so the TLS ClientHello inside them is no secret.
#include <expected>
#include <string>
#include <vector>

namespace velk::testkit {

// The ClientHello handshake message (type, length and body) in the Initial packets of a QUIC
// version 1 client's datagrams, given in the order sent; an error text when they hold no whole one.
std::expected<std::string, std::string> client_hello_of(const std::vector<std::string>& datagrams);

}  // namespace velk::testkit
