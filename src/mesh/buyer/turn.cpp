#include "mesh/buyer/turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "mesh/buyer/chat.hpp"
#include "mesh/buyer/connections.hpp"
#include "mesh/buyer/purchase.hpp"
#include "mesh/buyer/receipt_check.hpp"
#include "mesh/buyer/tokens.hpp"
#include "mesh/node/stream.hpp"
#include "mesh/node/tasks.hpp"
#include "mesh/wire/frame.hpp"
#include "shared/signatures.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::mesh::buyer {
namespace {

constexpr std::uint64_t kMaxAnswerBytes = 2'097'152;

StreamError failed(std::string text) { return {StreamError::Kind::failed, std::move(text)}; }

// The receipt goes to disk and then to the cloud on the buyer's background worker; until the
// file has it, the list in memory does (an upload that succeeds first confirms nothing missing).
void keep_receipt(const std::shared_ptr<Mesh>& mesh, SignedReceipt receipt) {
  BuyerState& buyer = mesh->buyer;
  {
    std::lock_guard lock(buyer.receipts_lock);
    buyer.receipts.push_back(receipt);
  }
  const bool queued = buyer.later([mesh, receipt] {
    if (mesh->buyer.receipt_file) (void)mesh->buyer.receipt_file->add(receipt);
    upload_receipts(mesh->buyer);
  });
  // A full queue holds uploads already; the file must still not miss the receipt.
  if (!queued && buyer.receipt_file) (void)buyer.receipt_file->add(receipt);
}

// A running turn's claim on its chat and the connection it reads: the chat is in use (no sweep
// takes it), and the connection stays open until the turn is over even when the chat's record
// goes meanwhile. Taken with the chats' lock held; the last one out closes a connection no record
// uses any more.
class TurnInUse {
 public:
  TurnInUse(BuyerState& buyer, const std::string& chat, BuyerChat& record)
      : buyer_(buyer), chat_(chat), host_(record.host), connection_(record.connection) {
    ++record.turns;
    buyer_.turn_connections.push_back(connection_);
  }
  TurnInUse(const TurnInUse&) = delete;
  TurnInUse& operator=(const TurnInUse&) = delete;
  ~TurnInUse() {
    {
      std::lock_guard lock(buyer_.chats_lock);
      if (auto found = buyer_.chats.find(chat_);
          found != buyer_.chats.end() && found->second.connection == connection_ && found->second.turns > 0)
        --found->second.turns;
      auto& reading = buyer_.turn_connections;
      if (auto at = std::ranges::find(reading, connection_); at != reading.end()) reading.erase(at);
    }
    release_connection(buyer_, host_, connection_, "released");
  }

 private:
  BuyerState& buyer_;
  const std::string& chat_;
  std::string host_;
  quic::Connection connection_;
};

}  // namespace

std::vector<std::uint64_t> fingerprints_of(const std::vector<json::Json>& messages) {
  std::vector<std::uint64_t> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(message_fingerprint(m));
  return out;
}

bool holds_prefix(const std::vector<std::uint64_t>& stored, const std::vector<std::uint64_t>& now) {
  return !stored.empty() && stored.size() < now.size() && std::equal(stored.begin(), stored.end(), now.begin());
}

void let_go(BuyerChat chat, BuyerState& buyer, const std::optional<CloudAccess>& access) {
  const quic::Connection connection = chat.connection;
  const std::string host = chat.host;
  if (access) release(std::move(chat), buyer, *access);
  release_connection(buyer, host, connection, "released");
}

void complain_later(const std::shared_ptr<Mesh>& mesh, const std::string& host, const std::string& reason) {
  if (!mesh || !mesh->buyer.app()) return;
  (void)mesh->buyer.later([mesh, host, reason] {
    auto env = mesh->buyer.app();
    auto access = env ? env->cloud_access() : std::nullopt;
    if (access) (void)cloud_post_json(*access, "/api/mesh/complain", {{"host", host}, {"reason", reason}});
  });
}

std::expected<TurnAnswer, StreamError> stream_chat(const std::shared_ptr<Mesh>& mesh, const std::string& chat,
                                                   const std::vector<json::Json>& messages, const json::Json& params,
                                                   const TextSink& on_text) {
  BuyerState& buyer = mesh->buyer;
  quic::Connection connection;
  Signed reservation;
  Receipt last;
  std::vector<std::uint64_t> stored;
  std::string model;
  bool on_probation = false;
  std::optional<TurnInUse> in_use;
  {
    std::lock_guard lock(buyer.chats_lock);
    auto found = buyer.chats.find(chat);
    if (found == buyer.chats.end()) return std::unexpected(failed("partner gone"));
    in_use.emplace(buyer, chat, found->second);
    connection = found->second.connection;
    reservation = found->second.reservation;
    last = found->second.last_receipt;
    stored = found->second.fingerprints;
    model = found->second.model;
    on_probation = found->second.on_probation;
  }
  const auto current = fingerprints_of(messages);

  // The host is watched while the turn waits on it: one that stops answering altogether (its
  // program or its computer gone) ends the turn within seconds of its last packet, not at the
  // connection's idle time-out.
  const quic::Connection::Watch watch = connection.watch_peer();
  const auto lost = [&](const std::string& error) {
    const auto closed = connection.close_info();
    // The host closed as one that stops offering: its owner left, though its "bye" may not have
    // been read yet.
    if (closed && closed->by_peer && closed->application && closed->code == kNotOfferingCode)
      return failed(std::string(kHostLeft) + ": the host stopped sharing");
    if (!closed || closed->silence.count() == 0) return failed(error);
    const auto seconds = std::max<std::int64_t>(1, (closed->silence.count() + 500) / 1000);
    return failed(fmt::format("{}: nothing heard from the host for {} s", kHostGone, seconds));
  };
  // The chats to a host share its connection: a turn beyond the streams the host allows at once
  // waits for one of the others to end, as long as it would wait for a frame.
  auto opened = connection.open_bi(buyer.frame_wait);
  if (!opened) return std::unexpected(lost(opened.error()));
  quic::Stream stream = *opened;
  Msg greeting = msg::Hello{reservation};
  Msg request;
  if (holds_prefix(stored, current))
    request = msg::Next{chat, {messages.begin() + static_cast<std::ptrdiff_t>(stored.size()), messages.end()}, params};
  else
    request = msg::Start{chat, model, messages, params};
  // One write: both frames leave in one packet.
  if (auto sent = stream.write(encode_frame(greeting) + encode_frame(request)); !sent)
    return std::unexpected(lost(sent.error()));

  const auto started = Clock::now();
  // Only the answer counts as an answer: a host whose model has stopped still sends its pings.
  auto last_piece = started;
  std::string text;
  std::string reasoning;
  TimedFrameReader reader(stream);
  std::optional<msg::Done> done;
  while (!done) {
    const auto elapsed = Clock::now() - started;
    const std::uint64_t bytes = text.size() + reasoning.size();
    if (elapsed > buyer.turn_limit || bytes > kMaxAnswerBytes) {
      auto why = fmt::format("answer without end ({} bytes, {} s)", bytes,
                             std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
      complain_later(mesh, reservation.body.host, why);
      return std::unexpected(failed(why));
    }
    // A host on probation has its short wait for the first piece; then the answer wait holds.
    const auto wait = on_probation ? std::min(buyer.probation_wait, buyer.frame_wait) : buyer.frame_wait;
    // A host's frame is a piece of the answer at most; anything larger is refused as it comes.
    auto frame = reader.next(last_piece + wait, kAnswerFrameMax);
    if (!frame) {
      if (frame.error() == quic::read_timeout_text)
        return std::unexpected(failed(fmt::format(
            "{}: no answer for {} s", kHostSilent,
            std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(wait).count()))));
      return std::unexpected(lost(frame.error()));  // "stream ended" included
    }
    if (auto* delta = std::get_if<msg::Delta>(&*frame)) {
      last_piece = Clock::now();
      if (on_probation) {
        // Its model answers: the host is fully back.
        on_probation = false;
        std::lock_guard lock(buyer.chats_lock);
        if (auto found = buyer.chats.find(chat); found != buyer.chats.end() && found->second.connection == connection)
          found->second.on_probation = false;
      }
      text += delta->text;
      reasoning += delta->reasoning;
      if (on_text && !delta->text.empty() && text.size() + reasoning.size() <= kMaxAnswerBytes) on_text(delta->text);
    } else if (std::holds_alternative<msg::Unknown>(*frame)) {
      return std::unexpected(StreamError{StreamError::Kind::unknown, "unknown"});
    } else if (auto* error = std::get_if<msg::Error>(&*frame)) {
      if (error->code == "reservation_low")
        return std::unexpected(StreamError{StreamError::Kind::reservation_low, "reservation_low"});
      return std::unexpected(failed(error->code + ": " + error->message));
    } else if (auto* end = std::get_if<msg::Done>(&*frame)) {
      done = std::move(*end);
    }
    // Anything else (ack, end, bye, hello, start, next, ping, pong) is passed over unanswered.
  }

  const Receipt& receipt = done->receipt;
  const std::string& host = reservation.body.host;
  // A receipt is the bill of this chat; one that names another would let a host charge one
  // chat's turns to a reservation the buyer holds for another.
  if (receipt.chat != chat) {
    const std::string why = "receipt names another chat";
    util::logf("MESH", "Quittung nicht unterschrieben: {}", why);
    complain_later(mesh, host, why);
    return std::unexpected(failed(why));
  }
  if (auto checked = check_receipt(reservation.body, last, receipt, text.size() + reasoning.size(), chat_bytes(messages));
      !checked) {
    util::logf("MESH", "Quittung nicht unterschrieben: {}", checked.error());
    complain_later(mesh, host, checked.error());
    return std::unexpected(failed(checked.error()));
  }
  // The token rule, where the cloud names a tokenizer for the model and the purchase made it ready.
  if (auto counter = buyer.tokenizers ? buyer.tokenizers->ready(model) : nullptr) {
    const auto bounds = tokens::count_bounds(counter, text, reasoning, messages);
    if (auto checked = tokens::check_token_rule(last, receipt, bounds); !checked) {
      util::logf("MESH", "Quittung nicht unterschrieben: {}", checked.error());
      complain_later(mesh, host, checked.error());
      return std::unexpected(failed(checked.error()));
    }
  }
  const std::string payload = receipt_signing_payload(receipt);
  if (!shared::verify_hex(host, payload, done->host_sig)) return std::unexpected(failed("receipt not signed by the host"));

  const std::string buyer_sig = shared::sign_hex(mesh->secret, payload);
  (void)send_frame(stream, msg::Ack{chat, buyer_sig});
  (void)stream.finish();

  const std::int64_t cost = receipt.cost - last.cost;
  buyer.spent.fetch_add(cost);
  // The receipt's token counts are running totals; the window shows what this turn used.
  buyer.record_purchase(BuyerPurchase{model, host, cost, receipt.prompt - last.prompt, receipt.answer - last.answer,
                                      std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()});
  {
    std::lock_guard lock(buyer.chats_lock);
    auto found = buyer.chats.find(chat);
    if (found != buyer.chats.end()) {
      found->second.last_receipt = receipt;
      found->second.fingerprints = current;
      found->second.fingerprints.push_back(message_fingerprint(json::Json{{"role", "assistant"}, {"content", text}}));
      found->second.last_used = Clock::now();
    }
  }
  keep_receipt(mesh, SignedReceipt{receipt, host, done->host_sig, mesh->node_id, buyer_sig});
  return TurnAnswer{std::move(text), cost};
}

void watch_host(const std::shared_ptr<Mesh>& mesh, quic::Connection connection, const std::string& host) {
  for (;;) {
    auto stream = connection.accept_uni();
    if (!stream) {
      if (closed_by_host(connection)) note_closed_by_host(mesh->buyer, host);
      return;
    }
    // A sign-off is one small frame that comes at once.
    TimedFrameReader reader(*stream);
    auto next = reader.next(Clock::now() + std::chrono::seconds(5), kControlFrameMax);
    std::expected<std::optional<Msg>, std::string> frame =
        next ? std::expected<std::optional<Msg>, std::string>(std::optional<Msg>(std::move(*next)))
             : std::unexpected(next.error());
    if (!frame || !*frame || !std::holds_alternative<msg::Bye>(**frame)) continue;
    // Back, it may be under a flood that a dial without its ticket waits out.
    note_closed_by_host(mesh->buyer, host);
    util::logf("MESH", "Anbieter hat sich abgemeldet");
    std::vector<BuyerChat> removed;
    {
      std::lock_guard lock(mesh->buyer.chats_lock);
      for (auto it = mesh->buyer.chats.begin(); it != mesh->buyer.chats.end();) {
        if (it->second.host == host) {
          removed.push_back(std::move(it->second));
          it = mesh->buyer.chats.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Its owner stopped sharing: a turn it was answering ends with those words, and the host is
    // set aside until it announces itself again.
    if (!removed.empty()) {
      std::lock_guard lock(mesh->buyer.deferred_lock);
      mesh->buyer.stopped[host] = {removed.front().model, std::string(kHostLeft) + ": the host stopped sharing",
                                   Clock::now(), false, {}};
    }
    auto env = mesh->buyer.app();
    auto access = env ? env->cloud_access() : std::nullopt;
    for (auto& chat : removed) let_go(std::move(chat), mesh->buyer, access);
    release_connection(mesh->buyer, host, connection, "bye");
    return;
  }
}

void start_watch_host(const std::shared_ptr<Mesh>& mesh, quic::Connection connection, const std::string& host) {
  util::spawn_task("mesh host watch", [mesh, connection, host](std::stop_token) { watch_host(mesh, connection, host); });
}

void end_chat(const std::shared_ptr<Mesh>& mesh, const std::string& conversation) {
  std::set<std::string> ids;
  {
    std::lock_guard lock(mesh->buyer.program_chats_lock);
    auto found = mesh->buyer.program_chats.find(conversation);
    if (found == mesh->buyer.program_chats.end()) return;
    ids = std::move(found->second);
    mesh->buyer.program_chats.erase(found);
  }
  chat_ids().forget(conversation);
  for (const auto& id : ids) end_mesh_chat(mesh, id);
}

void end_mesh_chat(const std::shared_ptr<Mesh>& mesh, const std::string& id) {
  std::optional<BuyerChat> chat;
  {
    std::lock_guard lock(mesh->buyer.chats_lock);
    auto found = mesh->buyer.chats.find(id);
    if (found == mesh->buyer.chats.end()) return;
    chat = std::move(found->second);
    mesh->buyer.chats.erase(found);
  }
  if (auto stream = chat->connection.open_bi(std::chrono::seconds(3))) {
    if (send_frame(*stream, msg::End{id}) && stream->finish()) stream->wait_taken(std::chrono::seconds(3));
  }
  auto env = mesh->buyer.app();
  auto access = env ? env->cloud_access() : std::nullopt;
  let_go(std::move(*chat), mesh->buyer, access);
}

}  // namespace velk::mesh::buyer
