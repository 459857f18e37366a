// The host's rules of a turn that need no stream: chats' keys, reservations' checks, error frames,
// the answer's cap, what other chats hold and how often a waiting buyer hears a ping.
#include "mesh/host/serve.hpp"

#include <algorithm>
#include <cstdlib>

#include "mesh/wire/records.hpp"
#include "util/build_values.hpp"

namespace velk::mesh::host {

std::chrono::milliseconds ping_period() {
  // Text without leading digits parses to 0 and falls through to 20 s, as zero and negative values
  // do.
  if (const char* ms = util::test_env("VELK_MESH_PING_MS"); ms && *ms)
    if (auto n = std::strtoll(ms, nullptr, 10); n > 0) return std::chrono::milliseconds(n);
  return std::chrono::milliseconds(20'000);
}

// Two buyers may pick the same chat name; the node id in front keeps their chats apart.
std::string chat_key(std::string_view buyer, std::string_view chat) {
  std::string key(buyer);
  key += '/';
  key += chat;
  return key;
}

std::expected<Reservation, std::string> check_reservation(const Signed& reservation, std::string_view cloud_key,
                                                          std::string_view own_id, std::string_view buyer,
                                                          std::int64_t now, bool signature_known) {
  // An empty cloud key refuses even a signature that is already known, since there is nothing it
  // could have been checked against.
  if (cloud_key.empty() || (!signature_known && !verify_signed(reservation, cloud_key)))
    return std::unexpected("reservation not signed by VELK");
  if (reservation.body.host != own_id || reservation.body.buyer != buyer)
    return std::unexpected("reservation for someone else");
  // The expiry second itself still counts: with expires 1000000, now 1000000 passes and 1000001
  // does not.
  if (now > reservation.body.expires) return std::unexpected("reservation expired");
  return reservation.body;
}

Msg error_frame(std::string chat, std::string code, std::string message) {
  return msg::Error{std::move(chat), std::move(code), std::move(message)};
}

// Takes no lock, so the caller must keep the map from changing meanwhile. A key that is not in the
// map leaves the full sum.
std::uint64_t other_chats_bytes(const std::map<std::string, HostChat>& chats, std::string_view key) {
  std::uint64_t total = 0;
  for (const auto& [k, chat] : chats)
    if (k != key) total += chat.size;
  return total;
}

std::int64_t answer_cap(const json::Json& params) {
  if (!params.is_object()) return kAnswerCap;
  auto it = params.find("max_tokens");
  if (it == params.end() || !it->is_number_integer()) return kAnswerCap;
  // Unsigned values are compared as unsigned: 2^63 would turn negative as a signed number, while
  // here it is cut to 8192.
  if (it->is_number_unsigned()) return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), kAnswerFloor, kAnswerCap);
  const auto v = it->get<std::int64_t>();
  // A negative number means no usable limit, so -1 gives 8192 and not the floor; 0 does give 16.
  if (v < 0) return kAnswerCap;
  return std::clamp<std::int64_t>(v, kAnswerFloor, kAnswerCap);
}

}  // namespace velk::mesh::host
