#include "mesh/host/serve.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mesh/host/serve_stream.hpp"
#include "mesh/node/stream.hpp"
#include "mesh/wire/prompt_size.hpp"
#include "net/http_client.hpp"
#include "ollama/images.hpp"
#include "shared/signatures.hpp"

namespace velk::mesh::host {
namespace {

using Ms = std::chrono::milliseconds;

// The receive window of a stream while a large request comes, and the size beyond which a
// request counts as large (well within the window every stream has).
constexpr std::uint64_t kRequestWindow = 256 * 1024;
constexpr std::uint64_t kStreamWindowUsed = 32 * 1024;

std::int64_t unix_now(const ServeOptions& options) {
  if (options.now) return options.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t json_size(const json::Json& value) {
  try {
    return json::dump(value).size();
  } catch (...) {
    return 0;
  }
}

std::int64_t worst_cost(const Reservation& r, std::uint64_t prompt, std::uint64_t answer) {
  const __int128 total = static_cast<__int128>(prompt) * r.price_in + static_cast<__int128>(answer) * r.price_out;
  const __int128 cost = total / 1'000'000;
  if (cost > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (cost < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(cost);
}

std::size_t pictures_in(const std::vector<json::Json>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages)
    if (m.is_object())
      if (auto images = m.find("images"); images != m.end() && images->is_array()) n += images->size();
  return n;
}

std::uint64_t count_of(const json::Json& chunk, const char* key) {
  auto it = chunk.find(key);
  if (it == chunk.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

class Turn {
 public:
  Turn(Mesh& mesh, const ServeLinks& links, const std::string& buyer, quic::Stream stream, Intake::Place node_place,
       std::stop_token stop)
      : mesh_(mesh),
        host_(mesh.host),
        links_(links),
        options_(links.options),
        buyer_(buyer),
        in_(std::move(stream)),
        stop_(std::move(stop)) {
    places_->hold(std::move(node_place));
    in_.stream().on_closed([places = places_] { places->give_back(); });
  }

  std::expected<void, std::string> run();

 private:
  // A buyer that stops taking the answer does not hold the turn longer than write_wait.
  std::expected<void, std::string> send(const Msg& m) {
    return in_.stream().write(encode_frame(m), options_.write_wait);
  }
  std::expected<void, std::string> answer(const Msg& m) {
    if (auto sent = send(m); !sent) return sent;
    end_stream();
    return {};
  }
  // The end of the stream gives the buyer its stream back at once, and it may open the next one
  // then: the turn's places go first, or that one would find them still taken.
  void end_stream() {
    places_->give_back();
    (void)in_.stream().finish();
  }
  void give_back();
  // Saves the receipt book and sends it to the cloud, off the turn when the host has a worker.
  void book_changed(bool save);
  // Counts what reached the buyer before it vanished as a claim, and forgets the chat.
  void claim_delivered(std::uint64_t delivered_bytes);
  std::expected<void, std::string> stream_answer(const json::Json& body, const OfferedModel& offered);
  std::expected<void, std::string> countersign(const Receipt& receipt, const std::string& host_sig);

  Mesh& mesh_;
  HostState& host_;
  const ServeLinks& links_;
  const ServeOptions& options_;
  std::string buyer_;
  StreamReader in_;
  // Declared after the stream: a turn that ends without end_stream() gives its places back before
  // the stream's last copy finishes it.
  std::shared_ptr<StreamPlaces> places_ = std::make_shared<StreamPlaces>();
  std::stop_token stop_;

  Reservation reservation_;
  std::string chat_;
  std::string key_;
  std::shared_ptr<SlotPool> pool_;
  bool holds_permit_ = false;
  Intake::Bytes request_bytes_;
  std::size_t kept_count_ = 0;
  std::uint64_t kept_size_ = 0;
  std::uint64_t prompt_estimate_ = 0;

 public:
  ~Turn() {
    if (holds_permit_) pool_->release();
    places_->give_back();
  }
};

void Turn::give_back() {
  std::lock_guard lock(host_.chats_lock);
  auto it = host_.chats.find(key_);
  if (it == host_.chats.end()) return;
  if (it->second.messages.size() > kept_count_) it->second.messages.resize(kept_count_);
  it->second.size = kept_size_;
}

void Turn::book_changed(bool save) {
  auto book = host_.receipt_book();
  auto work = [book, save, upload = links_.upload_receipts] {
    if (save && book) (void)book->store();
    if (upload) upload();
  };
  if (links_.later)
    links_.later(std::move(work));
  else
    work();
}

void Turn::claim_delivered(std::uint64_t delivered_bytes) {
  if (delivered_bytes == 0) return give_back();
  std::optional<Receipt> claim;
  {
    std::lock_guard lock(host_.chats_lock);
    auto it = host_.chats.find(key_);
    if (it != host_.chats.end()) {
      auto receipt = it->second.receipt;
      receipt.seq += 1;
      receipt.prompt += prompt_estimate_;
      receipt.answer += (delivered_bytes + 3) / 4;
      receipt.cost = receipt_cost(it->second.reservation, receipt.prompt, receipt.answer);
      receipt.ts = unix_now(options_);
      claim = receipt;
      host_.chats.erase(it);
    }
  }
  if (!claim) return;
  if (auto book = host_.receipt_book()) book->add_claim(*claim);
}

std::expected<void, std::string> Turn::run() {
  // 1. The first frame: a reservation, or a control request. Nothing of this host's goes to a
  // peer before it has shown a reservation: the first message is small and comes at once.
  auto first = in_.next(options_.first_wait, kControlFrameMax);
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::unexpected("empty request");
  if (auto* end = std::get_if<msg::End>(&**first)) {
    bool removed = false;
    {
      std::lock_guard lock(host_.chats_lock);
      removed = host_.chats.erase(chat_key(buyer_, end->chat)) > 0;
    }
    if (removed) book_changed(false);
    end_stream();
    return {};
  }
  if (std::holds_alternative<msg::Ping>(**first)) return answer(msg::Pong{});
  auto* hello = std::get_if<msg::Hello>(&**first);
  if (!hello) return std::unexpected("expected hello");

  // 2. The reservation.
  // An open chat shows the same reservation every turn: its signature is verified once.
  const auto reg = registration(mesh_);
  const std::string cloud_key = reg ? reg->server_key : "";
  const std::string signature_id =
      cloud_key + "|" + hello->reservation.key + "|" + hello->reservation.sig + "|" +
      reservation_signing_bytes(hello->reservation.body);
  const bool known = !cloud_key.empty() && host_.signature_verified(signature_id);
  auto checked = check_reservation(hello->reservation, cloud_key, mesh_.node_id, buyer_, unix_now(options_), known);
  if (checked && !known) host_.remember_signature(signature_id);
  if (!checked) {
    if (checked.error() == "reservation expired") return answer(error_frame("", "reservation_low", "reservation expired"));
    return std::unexpected(checked.error());
  }
  reservation_ = *checked;
  in_.stream().mark_proven();
  // One reservation is one buyer's share of the host: a few streams at a time.
  auto reservation_place = host_.intake.reservation_place(reservation_.id);
  if (!reservation_place) return answer(error_frame("", "busy", "too many requests on one reservation"));
  places_->hold(std::move(reservation_place));

  // 3. The request, within a few seconds. Its bytes are taken in only once the host has room
  // for them: a request larger than that waits for it a while, or is turned down, and is never
  // held whole beyond it.
  const auto request_deadline = std::chrono::steady_clock::now() + options_.request_wait;
  auto announced = in_.length_by(request_deadline);
  if (!announced) return std::unexpected(announced.error());
  if (!*announced) return std::unexpected("no request");
  if (**announced > kMaxFrameBody) return std::unexpected(std::string(kFrameTooLarge));
  auto room = host_.intake.take_bytes(buyer_, **announced, request_deadline);
  if (!room) {
    if (room.error() == Intake::Refusal::too_large)
      return answer(error_frame("", "too_large",
                                fmt::format("a request of {} bytes is more than this host takes ({} bytes)", **announced,
                                            host_.intake.limits().request_bytes())));
    return answer(error_frame("", "busy", "no room for the request now"));
  }
  request_bytes_ = std::move(*room);
  // A large request's stream is widened while it comes: wide enough that it comes at speed,
  // narrow enough that little of it waits unread beside what is read. An everyday one fits the
  // window the stream has.
  const bool widened = **announced > kStreamWindowUsed;
  if (widened) in_.stream().set_window(std::min<std::uint64_t>(**announced + 4, kRequestWindow));
  auto second = in_.next_by(request_deadline, kMaxFrameBody);
  if (!second) return std::unexpected(second.error());
  if (!*second) return std::unexpected("no request");
  if (widened) in_.stream().set_window(0);
  if (auto* end = std::get_if<msg::End>(&**second)) {
    {
      std::lock_guard lock(host_.chats_lock);
      host_.chats.erase(chat_key(buyer_, end->chat));
    }
    end_stream();
    return {};
  }
  const auto* start = std::get_if<msg::Start>(&**second);
  const auto* next = std::get_if<msg::Next>(&**second);
  if (!start && !next) return std::unexpected("unexpected frame");
  chat_ = start ? start->chat : next->chat;
  key_ = chat_key(buyer_, chat_);
  const auto& frame_messages = start ? start->messages : next->messages;
  const json::Json& params = start ? start->params : next->params;

  // 4. A reservation serves one chat.
  {
    std::lock_guard lock(host_.bindings_lock);
    auto [it, fresh] = host_.bindings.try_emplace(reservation_.id, ChatBinding{key_, reservation_.expires + kBindingGrace});
    if (!fresh && it->second.chat_key != key_)
      return answer(error_frame(chat_, "reservation_low", "reservation belongs to another chat"));
  }

  // 5. The messages in the local form.
  std::vector<OfferedModel> offered;
  {
    std::lock_guard lock(host_.offered_lock);
    offered = host_.offered;
  }
  std::vector<json::Json> converted;
  for (const auto& m : frame_messages)
    if (auto local = to_local_message(m)) converted.push_back(std::move(*local));
  // Pictures are decoded here, on the worker that serves this stream (one of the host's few
  // long-lived ones); only a failure of that work itself (memory) ends the request. A picture
  // that does not open is said so: the buyer paid for it and would get an answer without it.
  std::vector<json::Json> added;
  const std::size_t pictures_sent = pictures_in(converted);
  try {
    for (auto& m : converted) m = ollama::image_inputs(std::move(m), buyer_);
    added = std::move(converted);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (pictures_in(added) != pictures_sent)
    return answer(error_frame(chat_, "bad_picture", "a picture of the request does not decode"));
  std::uint64_t new_size = 0;
  for (const auto& m : added) new_size += json_size(m);
  // The request's bytes are gone; what stays of it is the chat's, bounded as such.
  request_bytes_ = Intake::Bytes();

  // 6. The countersigned receipt this buyer already holds for the reservation.
  std::optional<Receipt> stored;
  if (auto book = host_.receipt_book())
    if (auto found = book->find(reservation_.id); found && found->buyer == buyer_) stored = found->receipt;

  // 7. The chat.
  std::vector<json::Json> request_messages;
  std::string model;
  {
    std::lock_guard lock(host_.chats_lock);
    if (start) {
      const bool offered_here = start->model == reservation_.model &&
                                std::ranges::any_of(offered, [&](const auto& o) { return o.id == start->model; });
      if (!offered_here) return answer(error_frame(chat_, "model_unavailable", "model not offered here"));
      if (other_chats_bytes(host_.chats, key_) + new_size > kAllChatsLimit)
        return answer(error_frame(chat_, "busy", "too many chats"));
      // One buyer's chats are bounded by number too, whatever their size.
      std::size_t of_buyer = 0;
      for (const auto& [k, c] : host_.chats)
        if (k != key_ && c.buyer == buyer_) ++of_buyer;
      if (of_buyer >= kChatsPerBuyer) return answer(error_frame(chat_, "busy", "too many chats"));
      Receipt receipt{reservation_.id, chat_, 0, 0, 0, 0, 0};
      auto old = host_.chats.find(key_);
      if (old != host_.chats.end() && old->second.buyer == buyer_ && old->second.reservation.id == reservation_.id)
        receipt = old->second.receipt;
      else if (stored)
        receipt = *stored;
      host_.chats[key_] = HostChat{buyer_, start->model, {}, reservation_, receipt, Clock::now(), 0};
    }
    auto it = host_.chats.find(key_);
    if (it == host_.chats.end() || it->second.buyer != buyer_) return answer(msg::Unknown{chat_});
    auto& chat = it->second;
    if (chat.reservation.id != reservation_.id) {
      if (reservation_.model != chat.model) return std::unexpected("reservation for another model");
      chat.reservation = reservation_;
      chat.receipt = Receipt{reservation_.id, chat_, 0, 0, 0, 0, 0};
    }
    if (new_size + chat.size > kChatLimit) return answer(error_frame(chat_, "context_full", "chat too long"));
    chat.last_active = Clock::now();
    request_messages = chat.messages;
    request_messages.insert(request_messages.end(), added.begin(), added.end());
    model = chat.model;
  }
  auto entry = std::ranges::find_if(offered, [&](const auto& o) { return o.id == model; });
  if (entry == offered.end()) return answer(error_frame(chat_, "model_unavailable", "model no longer offered"));
  // A model that does not see pictures never answers as if it had: the buyer hears it and goes
  // to a host whose model sees them, or tells its user.
  if (!entry->vision && pictures_sent > 0)
    return answer(error_frame(chat_, "no_pictures", fmt::format("{} does not see pictures", model)));

  // 8. The worst case of this turn must fit the reservation.
  const std::int64_t max_tokens = answer_cap(params);
  // Four bytes of text to a token, a picture a fixed number (the buyer reserved the same way).
  prompt_estimate_ = prompt_tokens(prompt_size(request_messages), 4);
  {
    std::lock_guard lock(host_.chats_lock);
    auto it = host_.chats.find(key_);
    if (it == host_.chats.end()) return std::unexpected("chat gone");
    const auto& r = it->second.receipt;
    const auto& res = it->second.reservation;
    if (res.tokens < worst_cost(res, r.prompt + prompt_estimate_, r.answer + static_cast<std::uint64_t>(max_tokens)))
      return answer(error_frame(chat_, "reservation_low", "reservation used up"));
  }

  // 9. A slot on the local server, with pings while waiting.
  pool_ = host_.slot_pool();
  for (auto waited = Ms(0); waited < options_.slot_wait;) {
    const auto step = std::min(options_.keep_alive, options_.slot_wait - waited);
    if (pool_->acquire_for(step)) {
      holds_permit_ = true;
      break;
    }
    waited += step;
    if (waited < options_.slot_wait)
      if (auto sent = send(msg::Ping{}); !sent) return std::unexpected(sent.error());
  }
  if (!holds_permit_) return answer(error_frame(chat_, "busy", "all slots busy"));

  // The turn joins the history; a failure below gives it back.
  {
    std::lock_guard lock(host_.chats_lock);
    auto it = host_.chats.find(key_);
    if (it == host_.chats.end()) return std::unexpected("chat gone");
    kept_count_ = it->second.messages.size();
    kept_size_ = it->second.size;
    it->second.messages.insert(it->second.messages.end(), added.begin(), added.end());
    it->second.size += new_size;
  }

  // 12. The request to the local server.
  json::Json sent_messages = json::Json::array();
  for (auto m : request_messages) {
    if (!entry->vision && m.is_object()) m.erase("images");
    sent_messages.push_back(std::move(m));
  }
  json::Json options = {{"num_ctx", entry->context}, {"num_predict", max_tokens}};
  if (params.is_object())
    for (const char* name : {"temperature", "top_p", "seed"})
      if (auto p = params.find(name); p != params.end() && !p->is_null()) options[name] = *p;
  json::Json body = {{"model", entry->name},
                     {"messages", std::move(sent_messages)},
                     {"stream", true},
                     {"options", std::move(options)},
                     {"keep_alive", "30m"}};
  return stream_answer(body, *entry);
}

std::expected<void, std::string> Turn::stream_answer(const json::Json& body, const OfferedModel& entry) {
  const std::string base = links_.ollama_base ? links_.ollama_base() : std::string();
  net::Request request = net::json_post(base + "/api/chat", body);
  net::Limits limits;
  limits.total = options_.local_total;
  // While the local server thinks, the buyer hears a "ping" now and then from the host's one
  // keep-alive thread; this worker waits on the local server itself.
  std::shared_ptr<KeepAlive> keep_alive = links_.keep_alive;
  if (!keep_alive) keep_alive = std::make_shared<KeepAlive>(options_.keep_alive);
  // The local call ends early when the host stops or a ping finds the buyer gone.
  std::stop_source cancel;
  std::atomic<bool> buyer_gone{false};
  std::stop_callback follow(stop_, [&cancel] { cancel.request_stop(); });
  auto watch = keep_alive->watch(in_.stream(), [&cancel, &buyer_gone] {
    buyer_gone = true;
    cancel.request_stop();
  });

  std::string line_buffer;
  std::string answer_text;
  std::uint64_t streamed = 0;
  std::uint64_t prompt_count = 0;
  std::uint64_t eval_count = 0;
  std::string finish = "stop";
  const auto fail = [&](std::string text) -> std::expected<void, std::string> {
    watch.reset();
    // A buyer that left while the local server was still busy: what reached it is claimed.
    if (buyer_gone) {
      claim_delivered(streamed);
      return std::unexpected(std::string(quic::connection_lost_text));
    }
    give_back();
    return std::unexpected(std::move(text));
  };

  auto exchange = net::Exchange::start(request, limits, cancel.get_token());
  if (!exchange) return fail(exchange.error().message);
  if ((*exchange)->status() < 200 || (*exchange)->status() > 299) {
    watch.reset();
    give_back();
    (void)answer(error_frame(chat_, "model_failed", "HTTP " + std::to_string((*exchange)->status())));
    return std::unexpected("ollama refused");
  }
  for (;;) {
    auto piece = (*exchange)->next_chunk();
    if (!piece) return fail(piece.error().message);
    if (!*piece) break;
    line_buffer += **piece;
    std::size_t from = 0;
    for (auto nl = line_buffer.find('\n', from); nl != std::string::npos; nl = line_buffer.find('\n', from)) {
      const std::string_view line(line_buffer.data() + from, nl - from);
      from = nl + 1;
      auto chunk = json::Json::parse(line, nullptr, false);
      if (chunk.is_discarded() || !chunk.is_object()) continue;
      std::string text;
      std::string reasoning;
      if (auto m = chunk.find("message"); m != chunk.end() && m->is_object()) {
        if (auto c = m->find("content"); c != m->end() && c->is_string()) text = c->get<std::string>();
        if (auto t = m->find("tool_calls"); t != m->end() && t->is_array() && !t->empty()) text += json::dump(*t);
        if (auto r = m->find("thinking"); r != m->end() && r->is_string()) reasoning = r->get<std::string>();
      }
      if (!text.empty() || !reasoning.empty()) {
        if (auto sent = send(msg::Delta{chat_, text, reasoning}); !sent) {
          watch.reset();
          claim_delivered(streamed);
          return std::unexpected(sent.error());
        }
        watch->touched();
        answer_text += text;
        streamed += text.size() + reasoning.size();
      }
      if (auto d = chunk.find("done"); d != chunk.end() && d->is_boolean() && d->get<bool>()) {
        prompt_count = count_of(chunk, "prompt_eval_count");
        eval_count = count_of(chunk, "eval_count");
        auto reason = chunk.find("done_reason");
        finish = (reason != chunk.end() && reason->is_string() && *reason == "length") ? "length" : "stop";
        const std::uint64_t duration = count_of(chunk, "eval_duration");
        if (eval_count != 0 && duration != 0) {
          const double tps = std::round(static_cast<double>(eval_count) / (static_cast<double>(duration) / 1e9));
          const auto speed = static_cast<std::uint32_t>(std::clamp(tps, 0.0, 4'294'967'295.0));
          std::lock_guard lock(host_.speeds_lock);
          host_.speeds[entry.id] = speed;
        }
      }
    }
    line_buffer.erase(0, from);
  }
  watch.reset();
  // The local server is done with this turn: its slot goes to the next one now, not once the
  // buyer has countersigned (a buyer that never does would hold it for the whole wait).
  if (holds_permit_) {
    holds_permit_ = false;
    pool_->release();
  }

  // 14. The receipt of the chat's running totals.
  const std::uint64_t answer_tokens = std::min(eval_count, streamed + 16);
  Receipt receipt;
  {
    std::lock_guard lock(host_.chats_lock);
    auto it = host_.chats.find(key_);
    if (it == host_.chats.end()) return std::unexpected("chat gone");
    auto& chat = it->second;
    json::Json reply = {{"content", answer_text}, {"role", "assistant"}};
    chat.size += json_size(reply);
    chat.messages.push_back(std::move(reply));
    chat.last_active = Clock::now();
    chat.receipt.seq += 1;
    chat.receipt.prompt += prompt_count;
    chat.receipt.answer += answer_tokens;
    chat.receipt.cost = receipt_cost(chat.reservation, chat.receipt.prompt, chat.receipt.answer);
    chat.receipt.ts = unix_now(options_);
    receipt = chat.receipt;
  }
  const std::string host_sig = shared::sign_hex(mesh_.secret, receipt_signing_payload(receipt));
  if (auto sent = send(msg::Done{chat_, finish, receipt, host_sig}); !sent) {
    // The answer is delivered; without a countersignature the receipt stays a claim.
    {
      std::lock_guard lock(host_.chats_lock);
      host_.chats.erase(key_);
    }
    if (auto book = host_.receipt_book()) book->add_claim(receipt);
    return std::unexpected(sent.error());
  }
  return countersign(receipt, host_sig);
}

std::expected<void, std::string> Turn::countersign(const Receipt& receipt, const std::string& host_sig) {
  auto reply = in_.next(options_.ack_wait, kControlFrameMax);
  end_stream();
  host_.status.count_answer();
  const msg::Ack* ack = (reply && *reply) ? std::get_if<msg::Ack>(&**reply) : nullptr;
  if (ack && shared::verify_hex(buyer_, receipt_signing_payload(receipt), ack->buyer_sig)) {
    SignedReceipt signed_receipt{receipt, mesh_.node_id, host_sig, buyer_, ack->buyer_sig};
    // Kept in memory at once; written to disk and uploaded off the turn.
    if (auto book = host_.receipt_book()) {
      host_.status.add_earned(*book, signed_receipt);
      book->put(std::move(signed_receipt), ReceiptBook::Save::later);
    }
    book_changed(true);
    return {};
  }
  if (auto book = host_.receipt_book()) book->add_claim(receipt);
  {
    std::lock_guard lock(host_.chats_lock);
    host_.chats.erase(key_);
  }
  return std::unexpected("buyer did not sign the receipt");
}

}  // namespace

std::expected<void, std::string> serve_request(Mesh& mesh, const ServeLinks& links, const std::string& buyer,
                                               quic::Stream stream, Intake::Place node_place, std::stop_token stop) {
  Turn turn(mesh, links, buyer, std::move(stream), std::move(node_place), std::move(stop));
  return turn.run();
}

}  // namespace velk::mesh::host
