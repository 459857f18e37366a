#pragma once
// The checks a buyer runs on every receipt before it countersigns: the right reservation and
// sequence, totals that never go down, the reservation's prices, and no more tokens than the
// bytes on the wire can justify.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mesh/wire/records.hpp"

namespace velk::mesh::buyer {

// The receipt a chat starts from: the reservation's id and all counts 0.
Receipt zero_receipt(std::string_view reservation_id);

// Nothing when the new receipt may be signed, else the first broken rule, in this order:
// "receipt out of order", "receipt total went down", "receipt does not follow the price",
// "{rise} answer tokens for {bytes} bytes", "{rise} prompt tokens for a {bytes} byte chat".
// `answer_bytes`: answer and reasoning text received for this answer; `chat_bytes`: the compact
// JSON length of every message of the chat. Chat, time and signatures are not looked at.
std::expected<void, std::string> check_receipt(const Reservation& reservation, const Receipt& previous,
                                               const Receipt& next, std::uint64_t answer_bytes,
                                               std::uint64_t chat_bytes);

}  // namespace velk::mesh::buyer
