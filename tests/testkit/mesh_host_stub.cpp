#include "testkit/mesh_host_stub.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "mesh/node/node.hpp"
#include "mesh/node/stream.hpp"
#include "mesh/wire/msg.hpp"
#include "shared/signatures.hpp"

namespace velk::testkit {
namespace {

using namespace velk::mesh;

shared::Seed random_seed() {
  shared::Seed seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) std::abort();
  return seed;
}

std::uint64_t bytes_of(const std::vector<nlohmann::json>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += m.dump().size();
  return total;
}

std::vector<std::string> pictures_in(const std::vector<nlohmann::json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    for (const auto& part : m["content"]) {
      if (!part.is_object() || part.value("type", "") != "image_url" || !part.contains("image_url")) continue;
      const auto& image = part["image_url"];
      const std::string url = image.is_object() ? image.value("url", "") : image.is_string() ? image.get<std::string>() : "";
      if (auto at = url.find(";base64,"); at != std::string::npos) out.push_back(url.substr(at + 8));
    }
  }
  return out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

MeshHostStub::MeshHostStub(std::string server_key) : server_key_(std::move(server_key)), seed_(random_seed()) {
  quic::EndpointOptions options;
  options.seed = seed_;
  options.bind = "127.0.0.1:0";
  options.check_ticket = [this](std::string_view ticket) -> std::optional<quic::NodeKey> {
    std::lock_guard lock(tickets_mutex_);
    if (tickets_.size() < 64) tickets_.emplace_back(ticket);
    return std::nullopt;
  };
  auto bound = quic::Endpoint::bind(std::move(options));
  if (!bound) std::abort();
  endpoint_ = *bound;
  std::lock_guard lock(threads_mutex_);
  threads_.emplace_back([this] { accept_loop(); });
}

MeshHostStub::~MeshHostStub() {
  stop();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

std::string MeshHostStub::node_id() const { return shared::public_key_hex(seed_); }

nlohmann::json MeshHostStub::provider(bool verified) const {
  return {{"endpoint", node_id()},
          {"relay", ""},
          {"addrs", {quic::format_socket_address(endpoint_->local_address())}},
          {"free", 1},
          {"tps", 40},
          {"rating", 5},
          {"verified", verified}};
}

void MeshHostStub::push(Turn turn) {
  std::lock_guard lock(mutex_);
  turns_.push_back(std::move(turn));
}

MeshHostStub::Turn MeshHostStub::next_turn() {
  std::lock_guard lock(mutex_);
  if (turns_.empty()) return Turn{};
  Turn turn = std::move(turns_.front());
  turns_.pop_front();
  return turn;
}

void MeshHostStub::bye() {
  std::vector<quic::Connection> live;
  {
    std::lock_guard lock(mutex_);
    live = live_;
  }
  for (auto& connection : live) {
    if (connection.closed()) continue;
    auto stream = connection.open_uni();
    if (!stream) continue;
    (void)send_frame(*stream, msg::Bye{});
    (void)stream->finish();
    stream->wait_taken(std::chrono::seconds(5));
  }
}

std::vector<MeshHostStub::Request> MeshHostStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<MeshHostStub::Acked> MeshHostStub::acks() const {
  std::lock_guard lock(mutex_);
  return acks_;
}

std::size_t MeshHostStub::connections() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::size_t MeshHostStub::open_connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(live_.begin(), live_.end(), [](const quic::Connection& c) { return !c.closed(); }));
}

void MeshHostStub::stop() { endpoint_->close(); }

std::vector<std::string> MeshHostStub::tickets() const {
  std::lock_guard lock(tickets_mutex_);
  return tickets_;
}

void MeshHostStub::accept_loop() {
  while (auto connection = endpoint_->accept()) {
    {
      std::lock_guard lock(mutex_);
      live_.push_back(*connection);
    }
    std::lock_guard lock(threads_mutex_);
    threads_.emplace_back([this, c = *connection]() mutable { serve_connection(std::move(c)); });
  }
}

void MeshHostStub::serve_connection(quic::Connection connection) {
  while (auto stream = connection.accept_bi()) serve_stream(connection, *stream);
}

void MeshHostStub::serve_stream(quic::Connection& connection, quic::Stream stream) {
  {
    std::unique_lock lock(mutex_);
    if (!turns_.empty() && turns_.front().busy_close) {
      turns_.pop_front();
      lock.unlock();
      connection.close(quic::busy_code, "busy");
      return;
    }
  }
  FrameReader reader(stream);
  auto hello = read_frame(reader);
  if (!hello || !*hello) return;
  std::optional<Signed> reservation;
  std::string chat;
  if (auto* greeting = std::get_if<msg::Hello>(&**hello)) {
    reservation = greeting->reservation;
  } else if (auto* end = std::get_if<msg::End>(&**hello)) {
    std::lock_guard lock(mutex_);
    requests_.push_back({"end", end->chat, 0, "", {}});
    chats_.erase(end->chat);
    (void)stream.finish();
    return;
  } else {
    return;
  }
  auto request = read_frame(reader);
  if (!request || !*request) return;
  std::vector<nlohmann::json> incoming;
  {
    std::lock_guard lock(mutex_);
    if (auto* start = std::get_if<msg::Start>(&**request)) {
      chat = start->chat;
      incoming = start->messages;
      chats_[chat] = incoming;
      requests_.push_back({"start", chat, incoming.size(), reservation->body.id, pictures_in(incoming)});
    } else if (auto* next = std::get_if<msg::Next>(&**request)) {
      chat = next->chat;
      incoming = next->messages;
      requests_.push_back({"next", chat, incoming.size(), reservation->body.id, pictures_in(incoming)});
    } else {
      return;
    }
  }
  // The checks a host runs on the reservation it is shown.
  if (!verify_signed(*reservation, server_key_) || reservation->body.host != node_id() ||
      reservation->body.expires < unix_now()) {
    (void)send_frame(stream, msg::Error{chat, "bad_reservation", "reservation refused"});
    (void)stream.finish();
    return;
  }
  Turn turn = next_turn();
  bool known = true;
  {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<msg::Next>(**request)) {
      auto held = chats_.find(chat);
      known = held != chats_.end();
      if (known) held->second.insert(held->second.end(), incoming.begin(), incoming.end());
    }
  }
  if (turn.unknown || !known) {
    (void)send_frame(stream, msg::Unknown{chat});
    (void)stream.finish();
    return;
  }
  if (turn.error_code) {
    (void)send_frame(stream, msg::Error{chat, *turn.error_code, "scripted"});
    (void)stream.finish();
    return;
  }
  for (const auto& word : turn.chatter) {
    if (turn.chatter_gap.count() > 0) std::this_thread::sleep_for(turn.chatter_gap);
    if (word == "ping") (void)send_frame(stream, msg::Ping{});
    if (word == "end") (void)send_frame(stream, msg::End{chat});
  }
  std::string answer;
  bool first = true;
  for (const auto& piece : turn.deltas) {
    if (!first && turn.delta_gap.count() > 0) std::this_thread::sleep_for(turn.delta_gap);
    answer += piece;
    if (!send_frame(stream, msg::Delta{chat, piece, ""})) return;
    if (turn.vanish) {
      connection.close(0, "gone");
      return;
    }
    if (turn.leave) {
      connection.close(mesh::kNotOfferingCode, "not offering");
      return;
    }
    if (first && turn.hold_after_first) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (*turn.hold_after_first && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    first = false;
  }
  if (turn.stall && turn.stall_pings.count() > 0) {
    // Pings until the buyer gives up: once it has dropped the stream, a write fails.
    while (send_frame(stream, msg::Ping{})) {
      auto gone = stream.read(1, turn.stall_pings);
      if (!gone && gone.error() != mesh::quic::read_timeout_text) return;
      if (gone && gone->empty()) return;
    }
    return;
  }
  if (turn.stall) {
    (void)read_frame(reader);  // returns once the buyer drops the stream
    return;
  }
  Receipt receipt;
  {
    std::lock_guard lock(mutex_);
    auto last = totals_.find(reservation->body.id);
    if (last != totals_.end()) receipt = last->second;
    receipt.reservation = reservation->body.id;
    receipt.chat = turn.receipt_chat.value_or(chat);
    receipt.seq += 1;
    receipt.prompt += turn.prompt_tokens.value_or(bytes_of(incoming) / 4 + 1);
    receipt.answer += turn.answer_tokens.value_or(answer.size() / 4 + 1);
    receipt.cost = receipt_cost(reservation->body, receipt.prompt, receipt.answer) + turn.overcharge;
    receipt.ts = unix_now();
  }
  const std::string payload = receipt_signing_payload(receipt);
  const std::string host_sig = shared::sign_hex(turn.foreign_signature ? random_seed() : seed_, payload);
  if (!send_frame(stream, msg::Done{chat, "stop", receipt, host_sig})) return;
  if (auto ack = read_frame(reader); ack && *ack) {
    if (auto* acked = std::get_if<msg::Ack>(&**ack)) {
      std::lock_guard lock(mutex_);
      acks_.push_back({receipt, acked->buyer_sig});
      totals_[receipt.reservation] = receipt;  // the next receipt counts on from the acknowledged one
      auto held = chats_.find(chat);
      if (held != chats_.end()) held->second.push_back({{"role", "assistant"}, {"content", answer}});
    }
  }
  (void)stream.finish();
}

}  // namespace velk::testkit
