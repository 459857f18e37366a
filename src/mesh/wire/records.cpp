/*
 * Builds the bytes that signatures cover, checks those signatures, works out costs and converts
 * records from and to JSON. The checks rebuild the bytes with the same functions a signer uses, so
 * the two must stay in step. Reading a record looks at its form only; its signatures need a
 * separate call.
 */
#include "mesh/wire/records.hpp"

#include <limits>

#include "shared/signatures.hpp"

namespace velk::mesh {

std::string reservation_signing_bytes(const Reservation& reservation) { return json::write_record(reservation); }

std::string receipt_signing_payload(const Receipt& receipt) {
  // Reservation bytes begin with a brace, so this prefix keeps the two kinds of signed bytes from
  // ever being equal.
  return "velk-mesh-receipt|" + json::write_record(receipt);
}

bool verify_signed(const Signed& envelope, std::string_view expected_key) {
  if (expected_key.empty() || envelope.key != expected_key) return false;
  return shared::verify_hex(envelope.key, reservation_signing_bytes(envelope.body), envelope.sig);
}

// The keys come from the receipt itself: true means that these two keys signed, not that they
// belong to the reservation's parties.
bool verify_signed_receipt(const SignedReceipt& receipt) {
  const std::string payload = receipt_signing_payload(receipt.receipt);
  return shared::verify_hex(receipt.host, payload, receipt.host_sig) &&
         shared::verify_hex(receipt.buyer, payload, receipt.buyer_sig);
}

std::int64_t receipt_cost(const Reservation& reservation, std::uint64_t prompt, std::uint64_t answer) {
  using I128 = __int128;
  constexpr I128 kMax = std::numeric_limits<std::int64_t>::max();
  constexpr I128 kMin = std::numeric_limits<std::int64_t>::min();
  // Each product fits 128 bits (at most 64 + 63 bits); only their sum can leave the range, and
  // then the quotient lies far outside the 64-bit range anyway.
  const I128 a = static_cast<I128>(prompt) * reservation.price_in;
  const I128 b = static_cast<I128>(answer) * reservation.price_out;
  I128 sum = 0;
  I128 quotient = 0;
  // A sum can overflow only when both products have the same sign, so the sign of a alone picks
  // the bound.
  if (__builtin_add_overflow(a, b, &sum))
    quotient = a > 0 ? kMax : kMin;
  else
    quotient = sum / 1'000'000;
  if (quotient > kMax) quotient = kMax;
  if (quotient < kMin) quotient = kMin;
  // The cap comes last and only lowers the cost: a quotient of 6 with a budget of 5 gives 5, while
  // -7 stays -7.
  return std::min(static_cast<std::int64_t>(quotient), reservation.tokens);
}

std::expected<Signed, std::string> signed_reservation_from_value(const json::Json& value) {
  return json::from_value<Signed>(value, json::ArrayForm::allowed);
}

std::expected<SignedReceipt, std::string> signed_receipt_from_value(const json::Json& value) {
  return json::from_value<SignedReceipt>(value, json::ArrayForm::allowed);
}

json::OrderedJson signed_receipt_to_value(const SignedReceipt& receipt) { return json::to_value(receipt); }

std::expected<std::vector<Provider>, std::string> providers_from_value(const json::Json& value) {
  return json::from_value<std::vector<Provider>>(value, json::ArrayForm::allowed);
}

}  // namespace velk::mesh
