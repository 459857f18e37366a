#pragma once
// A look into a client's first Initial packet without making a connection for it: its protection
// comes from the destination ID alone (QUIC version 1's Initial keys), so the endpoint can read the
// client's hello, and the ticket extension in it, for the cost of one small decryption. The
// endpoint uses it to tell a buyer with a reservation from a flood before either waits its turn.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velk::mesh::quic::detail {

// The TLS extension a client's ticket travels in (a number of the private range).
inline constexpr int kTicketExtension = 0xFF5E;

// The client's hello bytes that the first Initial packet of `datagram` carries from its start
// (CRYPTO data from offset 0, as far as it runs on without a gap); none when the datagram is no
// version 1 Initial or does not open with the Initial keys its destination ID gives.
std::optional<std::string> initial_hello(const std::uint8_t* data, std::size_t length);

// The contents of the extension `type` of a TLS client hello (a handshake message), when the
// bytes hold it whole; none when the hello is cut before it ends, malformed, or lacks it.
std::optional<std::string> hello_extension(const std::string& hello, int type);

// Both steps: the sealed ticket a client's first Initial packet carries, if any.
std::optional<std::string> first_flight_ticket(const std::uint8_t* data, std::size_t length);

}  // namespace velk::mesh::quic::detail
