/*
 * Compares a new receipt with the one before it and returns the first rule it breaks. The order of
 * the checks matters: the totals must be known not to have fallen before their rises are
 * subtracted, because the subtraction is unsigned and would wrap.
 */
#include "mesh/buyer/receipt_check.hpp"

#include <fmt/format.h>

namespace velk::mesh::buyer {

Receipt zero_receipt(std::string_view reservation_id) {
  Receipt r;
  r.reservation = std::string(reservation_id);
  return r;
}

std::expected<void, std::string> check_receipt(const Reservation& reservation, const Receipt& previous,
                                               const Receipt& next, std::uint64_t answer_bytes,
                                               std::uint64_t chat_bytes) {
  // The sum is cut to 32 bits, so 0xFFFFFFFF is followed by 0.
  if (next.reservation != reservation.id || next.seq != static_cast<std::uint32_t>(previous.seq + 1u))
    return std::unexpected("receipt out of order");
  if (next.prompt < previous.prompt || next.answer < previous.answer)
    return std::unexpected("receipt total went down");
  if (next.cost != receipt_cost(reservation, next.prompt, next.answer))
    return std::unexpected("receipt does not follow the price");
  // The limits in 128 bits, so a byte count near the top of the range cannot wrap them.
  const std::uint64_t answer_rise = next.answer - previous.answer;
  // For 100 bytes a rise of 132 passes and 133 fails; with 0 bytes, 32 tokens still pass.
  if (static_cast<unsigned __int128>(answer_rise) > static_cast<unsigned __int128>(answer_bytes) + 32)
    return std::unexpected(fmt::format("{} answer tokens for {} bytes", answer_rise, answer_bytes));
  const std::uint64_t prompt_rise = next.prompt - previous.prompt;
  if (static_cast<unsigned __int128>(prompt_rise) > static_cast<unsigned __int128>(chat_bytes) + 2048)
    return std::unexpected(fmt::format("{} prompt tokens for a {} byte chat", prompt_rise, chat_bytes));
  return {};
}

}  // namespace velk::mesh::buyer
