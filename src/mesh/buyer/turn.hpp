#pragma once
// One turn of a mesh chat on the wire (the buyer's side), the watcher of a host's sign-off and the
// end of a conversation's mesh chats.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "mesh/node/node.hpp"

namespace velk::mesh::buyer {

struct TurnAnswer {
  std::string text;
  std::int64_t cost = 0;  // the new receipt's cost minus the last one's
};

// The words a failed turn's text starts with when the host stopped answering: nothing at all came
// from it, not even the transport's acknowledgements, for a few seconds (its program or computer
// gone); or it went on pinging but sent no piece of the answer for the answer wait (its model
// stalled). Each is followed by ": " and what the buyer waited, ending in "{seconds} s".
inline constexpr std::string_view kHostGone = "host_gone";
inline constexpr std::string_view kHostSilent = "host_silent";
inline constexpr std::string_view kHostLeft = "host_left";  // the host signed off ("bye") mid-turn

// How a turn failed: the host lost the chat ("unknown"), the reservation is used up
// ("reservation_low"), or anything else with its text.
struct StreamError {
  enum class Kind { unknown, reservation_low, failed };
  Kind kind = Kind::failed;
  std::string text;
};

// Each piece of answer text as the host sends it, for a caller that streams the answer on (the
// chat window, the local API). None: the answer comes whole at the end.
using TextSink = std::function<void(const std::string&)>;

// Runs one turn of mesh chat `chat` on its host: greets with the reservation, sends the whole
// chat or only its new messages, collects the answer (each piece of text goes to `on_text` as it
// arrives; a host that stops answering ends the turn with kHostGone or kHostSilent) and
// countersigns the host's receipt only when it names this chat, follows the reservation and the
// bytes exchanged and carries the host's signature. An accepted receipt is
// booked (spent, pending upload) and the chat's record moves on; a failed turn books nothing.
// Nothing on the way starts a thread, asks the cloud or writes a file: the receipt is written and
// uploaded by the buyer's background worker.
std::expected<TurnAnswer, StreamError> stream_chat(const std::shared_ptr<Mesh>& mesh, const std::string& chat,
                                                   const std::vector<json::Json>& messages, const json::Json& params,
                                                   const TextSink& on_text = {});

// The fingerprints of a chat's messages, in order.
std::vector<std::uint64_t> fingerprints_of(const std::vector<json::Json>& messages);
// Whether the host holds a proper, non-empty prefix (`stored`) of a chat now at `now`.
bool holds_prefix(const std::vector<std::uint64_t>& stored, const std::vector<std::uint64_t>& now);

// Gives a removed chat's reservation back while signed in and closes its connection once no other
// chat uses it: the host's watcher holds the connection too, so dropping the record alone would
// leave it open.
void let_go(BuyerChat chat, BuyerState& buyer, const std::optional<CloudAccess>& access);

// Ends one mesh chat the way end_chat ends each of a conversation's: removed from the buyer's
// chats, the host told ("end"), the reservation given back while signed in.
void end_mesh_chat(const std::shared_ptr<Mesh>& mesh, const std::string& chat);

// Files a complaint about `host` in the background; nothing when the mesh has not started.
void complain_later(const std::shared_ptr<Mesh>& mesh, const std::string& host, const std::string& reason);

// Until the connection ends: a host's "bye" removes its chats and gives their reservations back.
void watch_host(const std::shared_ptr<Mesh>& mesh, quic::Connection connection, const std::string& host);
void start_watch_host(const std::shared_ptr<Mesh>& mesh, quic::Connection connection, const std::string& host);

// Ends every mesh chat of a program conversation: the host is told ("end") and the reservation
// given back while signed in.
void end_chat(const std::shared_ptr<Mesh>& mesh, const std::string& conversation);

}  // namespace velk::mesh::buyer
