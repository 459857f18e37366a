#pragma once
// Buying one model call on the mesh: a reservation signed by the cloud, a host found (or the
// conversation's host reused) and the turn run on it, with resends, top-ups and host switches.
#include <cstdint>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "mesh/buyer/chat.hpp"
#include "mesh/buyer/turn.hpp"
#include "mesh/node/node.hpp"

namespace velk::mesh::buyer {

// Asks the cloud for a reservation of `host`'s `model` with a prompt estimate and accepts it only
// when the cloud's registered key signed it for this buyer and that host ("reservation not from
// VELK"). Cloud failures and an unreadable answer come back as their own texts.
std::expected<Signed, std::string> reserve(Mesh& mesh, const CloudAccess& access, const std::string& model,
                                           const std::string& host, std::uint64_t prompt_estimate);

struct Purchase {
  std::string text;
  std::int64_t cost = 0;  // credit charged for this turn
};

// Where a call's answer goes while it arrives: each piece of text, and the question asked before
// another turn (a resend, another host) answers after text was passed on (true: the receiver
// dropped what it showed, the call may start over; false: the call ends with its error).
struct Streaming {
  TextSink on_text;
  std::function<bool()> may_restart;
};

// One model call bought on the mesh. `conversation` is the program's conversation key (a chat's
// id, or "code:" and a code session's id); none outside such a run, and such a call is a mesh chat
// of its own that ends with it. Every failure is one text. No lock of the buyer's is held while it
// talks to the cloud; what a host switch or a full table lets go is given back in the background.
std::expected<Purchase, std::string> complete(const std::shared_ptr<Mesh>& mesh, const std::string& model,
                                              const std::vector<json::Json>& messages, const json::Json& params,
                                              const std::optional<std::string>& conversation,
                                              const Streaming& streaming = {});

// The random parts of the program's conversations, for their mesh chat ids (one per process).
ChatIds& chat_ids();

}  // namespace velk::mesh::buyer
