/*
 * Converts bytes to base64 text and back using one alphabet string. The encoder indexes that
 * string directly, while the decoder uses a reverse table built from it at compile time, so the
 * two directions cannot disagree. Decoding checks symbols, then length, then padding before it
 * builds output, and tests the leftover bits last; that order decides which error a text with
 * several faults gets.
 */
#include "util/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace velk::util {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks bytes outside the alphabet; real values stop at 63, so it cannot collide with one.
constexpr std::uint8_t kNone = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> v{};
  v.fill(kNone);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return v;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

std::uint8_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  // Going through unsigned char keeps bytes from 0x80 up from sign-extending and spilling into
  // their neighbours' bits in n.
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero: "f" (0x66) gives n = 0x660000, so indexes 25 and 32, "Zg", then
    // "==".
    const std::uint32_t n = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view in) {
  // The "=" at the end are padding; one anywhere else is a symbol out of place.
  std::size_t symbols = in.size();
  while (symbols > 0 && in[symbols - 1] == '=') --symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (value_of(in[i]) == kNone)
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(in[i]), i));
  }
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  // The outer % 4 turns 4 into 0 when the symbols fill whole groups; six symbols need two "=".
  if (in.size() - symbols != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Old bits shift out of the top of acc harmlessly, since at most 12 are still needed.
    acc = (acc << 6) | value_of(in[i]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Canonical text: the bits past the last whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(in[symbols - 1]), symbols - 1));
  }
  return out;
}

}  // namespace velk::util
