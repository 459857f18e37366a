#pragma once
// Serving buyers: one QUIC stream carries one chat turn (or one control request). The host checks
// the reservation the cloud signed, runs the turn on the local model server, streams the answer
// back, signs a receipt for the chat's running totals and keeps the countersigned receipt.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "mesh/node/keep_alive.hpp"
#include "mesh/node/node.hpp"
#include "mesh/wire/msg.hpp"

namespace velk::mesh::host {

inline constexpr std::uint64_t kAllChatsLimit = 536'870'912;
inline constexpr std::uint64_t kChatLimit = 50'331'648;
inline constexpr std::int64_t kAnswerCap = 8192;
inline constexpr std::int64_t kAnswerFloor = 16;
inline constexpr std::int64_t kBindingGrace = 3600;

// How long a buyer hears nothing of a turn before the host pings it: 20 s (a test build may
// shorten it).
std::chrono::milliseconds ping_period();

// The waits of a turn; the defaults are the real values.
struct ServeOptions {
  // The buyer's first message ("hello", "end" or "ping"), then its request after a valid
  // reservation: a peer holds a stream only so long before it has shown one, and a worker only so
  // long before the request is in.
  std::chrono::milliseconds first_wait{5'000};
  std::chrono::milliseconds request_wait{10'000};
  std::chrono::milliseconds slot_wait{30'000};
  std::chrono::milliseconds keep_alive = ping_period();  // a "ping" per this much silence
  std::chrono::milliseconds local_total{900'000};
  std::chrono::milliseconds ack_wait{45'000};
  // A buyer that takes none of the answer for this long loses the turn.
  std::chrono::milliseconds write_wait{120'000};
  std::function<std::int64_t()> now;  // Unix seconds; empty: the system clock
};

// A host's chats of one buyer at once; a "start" beyond them is answered "busy".
inline constexpr std::size_t kChatsPerBuyer = 64;

// What a turn reaches outside the node.
struct ServeLinks {
  // The local model server's address, normalised.
  std::function<std::string()> ollama_base;
  // Sends the receipt book to the cloud; its outcome never matters to the turn.
  std::function<void()> upload_receipts;
  // Runs saving and uploading the receipt book off the turn (the host's background worker);
  // unset: they run at once, on the turn's thread.
  std::function<void(std::function<void()>)> later;
  // Pings the buyer while the turn waits for the local model server; unset: the turn makes one
  // of its own.
  std::shared_ptr<KeepAlive> keep_alive;
  ServeOptions options;
};

std::string chat_key(std::string_view buyer, std::string_view chat);

// One buyer message in the local model's form ({"content", "images"?, "role"}), or none when
// its role is not "user", "assistant" or "system".
std::optional<json::Json> to_local_message(const json::Json& message);

// The reservation's body when the cloud's key signed it, it names this host and this buyer, and
// `now` is not past its expiry; else "reservation not signed by VELK", "reservation for someone
// else" or "reservation expired", checked in that order. With `signature_known` the signature was
// verified before (for this key, body and signature) and is not checked again.
std::expected<Reservation, std::string> check_reservation(const Signed& reservation, std::string_view cloud_key,
                                                          std::string_view own_id, std::string_view buyer,
                                                          std::int64_t now, bool signature_known = false);

Msg error_frame(std::string chat, std::string code, std::string message);

// The stored size of every chat but `key`.
std::uint64_t other_chats_bytes(const std::map<std::string, HostChat>& chats, std::string_view key);

// max_tokens of a turn: a whole non-negative number raised to 16 and cut to 8192, else 8192.
std::int64_t answer_cap(const json::Json& params);

// Serves one stream of the buyer `buyer` (its node id), holding the node's place the stream took
// (Intake::node_place) until the stream ends. Nothing when the request ended in order (an "error"
// or "unknown" answer included); else the text the caller logs.
std::expected<void, std::string> serve_request(Mesh& mesh, const ServeLinks& links, const std::string& buyer,
                                               quic::Stream stream, Intake::Place node_place = {},
                                               std::stop_token stop = {});

}  // namespace velk::mesh::host
