#pragma once
// Ed25519 signatures with keys and signatures as hexadecimal text, the one form every signature
// of the system travels in. Signing follows RFC 8032; verification is the strict variant
// (canonical S, no small-order key or R, no cofactor), done by libsodium.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::shared {

using Seed = std::array<std::uint8_t, 32>;

// Lower-case hex, two digits per byte.
std::string hex_encode(std::string_view bytes);
// Either case; none for odd length or any pair that is not two hex digits. No white space skipped.
std::optional<std::string> hex_decode(std::string_view text);

// The RFC 8032 signature of `message` with the seed, 128 lower-case hex digits.
std::string sign_hex(const Seed& seed, std::string_view message);
// The public key of the seed, 64 lower-case hex digits.
std::string public_key_hex(const Seed& seed);
// Strict verification; false for every kind of bad input.
bool verify_hex(std::string_view public_key_hex, std::string_view message, std::string_view signature_hex);

}  // namespace velk::shared
