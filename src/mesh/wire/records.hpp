#pragma once
// The signed records of the mesh: the cloud's reservation in its envelope, the host's receipts
// and the provider list. Signatures always cover bytes written anew from the parsed fields in
// declared order, never the text as received.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velk::mesh {

struct Reservation {
  static constexpr std::string_view json_name = "Reservation";
  std::string id;
  std::string buyer;  // node ids: public keys as 64 hex characters
  std::string host;
  std::string model;
  std::int64_t price_in = 0;   // credit per 1,000,000 prompt tokens
  std::int64_t price_out = 0;  // credit per 1,000,000 answer tokens
  std::int64_t tokens = 0;     // the budget: the highest cost a receipt may state
  std::int64_t expires = 0;    // Unix seconds, valid up to and including this second
  bool operator==(const Reservation&) const = default;
};

template <class V>
void fields(V& v, Reservation& r) {
  v.required("id", r.id);
  v.required("buyer", r.buyer);
  v.required("host", r.host);
  v.required("model", r.model);
  v.required("price_in", r.price_in);
  v.required("price_out", r.price_out);
  v.required("tokens", r.tokens);
  v.required("expires", r.expires);
}

// The envelope the cloud signs a reservation in.
struct Signed {
  static constexpr std::string_view json_name = "Signed";
  Reservation body;
  std::string key;  // signer's public key, hex
  std::string sig;  // Ed25519 signature over the body's compact JSON, hex
  bool operator==(const Signed&) const = default;
};

template <class V>
void fields(V& v, Signed& s) {
  v.required("body", s.body);
  v.required("key", s.key);
  v.required("sig", s.sig);
}

struct Receipt {
  static constexpr std::string_view json_name = "Receipt";
  std::string reservation;
  std::string chat;
  std::uint32_t seq = 0;
  std::uint64_t prompt = 0;  // running totals
  std::uint64_t answer = 0;
  std::int64_t cost = 0;
  std::int64_t ts = 0;
  bool operator==(const Receipt&) const = default;
};

template <class V>
void fields(V& v, Receipt& r) {
  v.required("reservation", r.reservation);
  v.required("chat", r.chat);
  v.required("seq", r.seq);
  v.required("prompt", r.prompt);
  v.required("answer", r.answer);
  v.required("cost", r.cost);
  v.required("ts", r.ts);
}

struct SignedReceipt {
  static constexpr std::string_view json_name = "SignedReceipt";
  Receipt receipt;
  std::string host;
  std::string host_sig;
  std::string buyer;
  std::string buyer_sig;
  bool operator==(const SignedReceipt&) const = default;
};

template <class V>
void fields(V& v, SignedReceipt& s) {
  v.required("receipt", s.receipt);
  v.required("host", s.host);
  v.required("host_sig", s.host_sig);
  v.required("buyer", s.buyer);
  v.required("buyer_sig", s.buyer_sig);
}

// What a host that announces no request limit takes (hosts from before the limit was announced).
inline constexpr std::uint64_t kUnannouncedRequestBytes = 3u << 20;

// One host the cloud offers for a model.
struct Provider {
  static constexpr std::string_view json_name = "Provider";
  std::string endpoint;  // the host's node id
  std::string relay;
  std::vector<std::string> addrs;
  std::uint32_t free = 0;
  std::uint32_t tps = 0;
  std::uint32_t rating = 0;
  bool verified = false;
  // The largest request in bytes the host takes; none from a host that does not announce it.
  std::optional<std::uint64_t> request_bytes;
  bool operator==(const Provider&) const = default;
};

template <class V>
void fields(V& v, Provider& p) {
  v.required("endpoint", p.endpoint);
  v.required("relay", p.relay);
  v.required("addrs", p.addrs);
  v.required("free", p.free);
  v.required("tps", p.tps);
  v.required("rating", p.rating);
  v.required("verified", p.verified);
  v.skip_if_none("request_bytes", p.request_bytes);
}

// The host's announced request limit, or what an older host takes.
inline std::uint64_t request_limit(const Provider& p) { return p.request_bytes.value_or(kUnannouncedRequestBytes); }

// ---- bytes under signatures ---------------------------------------------------------------

// The compact JSON of the reservation: what the cloud signs.
std::string reservation_signing_bytes(const Reservation& reservation);
// "velk-mesh-receipt|" and the receipt's compact JSON: what host and buyer sign.
std::string receipt_signing_payload(const Receipt& receipt);

// True only when `expected_key` is not empty, equals the envelope's key byte for byte and the
// signature verifies over the body written anew.
bool verify_signed(const Signed& envelope, std::string_view expected_key);
// Both signatures of a countersigned receipt, over the payload written anew.
bool verify_signed_receipt(const SignedReceipt& receipt);

// ---- costs --------------------------------------------------------------------------------

// min((prompt * price_in + answer * price_out) / 1,000,000, tokens): exact in 128 bits, the
// quotient truncated toward zero and held within the signed 64-bit range before the budget cap.
std::int64_t receipt_cost(const Reservation& reservation, std::uint64_t prompt, std::uint64_t answer);

// ---- reading and writing ------------------------------------------------------------------

// Records read as objects (any member order, unknown members skipped) or as arrays in declared
// order; errors in the JSON reader's words.
std::expected<Signed, std::string> signed_reservation_from_value(const json::Json& value);
std::expected<SignedReceipt, std::string> signed_receipt_from_value(const json::Json& value);
json::OrderedJson signed_receipt_to_value(const SignedReceipt& receipt);
// A provider list: any entry that does not read refuses the whole list.
std::expected<std::vector<Provider>, std::string> providers_from_value(const json::Json& value);

}  // namespace velk::mesh
