#pragma once
// A mesh host for tests: a QUIC endpoint on loopback that answers chat streams as a host does
// (checks the reservation, keeps each chat's messages, streams "delta" frames, signs cumulative
// receipts and takes the buyer's "ack"), with scripted faults: an overcharge, a receipt signed by
// another key, a vanishing host, "unknown", an "error" code, and a "bye" to every buyer.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh/quic/endpoint.hpp"
#include "mesh/wire/records.hpp"

namespace velk::testkit {

class MeshHostStub {
 public:
  // How the host answers one turn. Unset token counts follow the bytes (a quarter, plus one).
  struct Turn {
    std::vector<std::string> deltas = {"Hello ", "from the host."};
    std::chrono::milliseconds delta_gap{0};      // the pause before each delta after the first
    std::optional<std::uint64_t> prompt_tokens;  // added to the prompt total
    std::optional<std::uint64_t> answer_tokens;  // added to the answer total
    std::int64_t overcharge = 0;                 // added to the right cost
    bool foreign_signature = false;              // the receipt signed with another key
    bool vanish = false;                         // the connection closed after the first delta
    bool leave = false;                          // after the first delta, closed as not offering without a "bye"
    bool stall = false;                          // silent after the deltas until the buyer gives up
    std::chrono::milliseconds stall_pings{0};    // while stalled, a "ping" this often (a host whose model stopped)
    std::vector<std::string> chatter;            // frames ("ping", "end") sent before the deltas
    std::chrono::milliseconds chatter_gap{0};    // the pause before each of them
    bool unknown = false;                        // "unknown" instead of an answer
    std::optional<std::string> error_code;       // "error" with this code instead of an answer
    std::optional<std::string> receipt_chat;     // the receipt names this chat instead
    // Set: after the first delta the host waits until the test clears it (or a minute passes).
    std::shared_ptr<std::atomic<bool>> hold_after_first;
    // The connection closed as busy before the greeting is read, as a host whose pool of
    // connections without a reservation a flood filled pushes a newcomer out.
    bool busy_close = false;
  };
  struct Request {
    std::string tag;  // "start", "next" or "end"
    std::string chat;
    std::size_t messages = 0;
    std::string reservation;  // the id presented in "hello"
    // The pictures the messages carry: each data: address's base64 text, in order.
    std::vector<std::string> pictures;
  };
  struct Acked {
    mesh::Receipt receipt;
    std::string buyer_sig;
  };

  // `server_key`: the cloud's key that must have signed every reservation presented.
  explicit MeshHostStub(std::string server_key);
  ~MeshHostStub();
  MeshHostStub(const MeshHostStub&) = delete;
  MeshHostStub& operator=(const MeshHostStub&) = delete;

  std::string node_id() const;
  // The provider record the cloud lists for this host.
  nlohmann::json provider(bool verified = true) const;

  // Turns are used in order; once they run out every turn answers as `Turn{}`.
  void push(Turn turn);
  // Sends "bye" to every connected buyer.
  void bye();
  std::vector<Request> requests() const;
  std::vector<Acked> acks() const;
  std::size_t connections() const;       // accepted so far
  std::size_t open_connections() const;  // of those, not closed
  // The tickets the first flights of connections carried (a buyer's reservation), in order.
  std::vector<std::string> tickets() const;
  // Closes the endpoint: every buyer's connection is lost.
  void stop();

 private:
  void accept_loop();
  void serve_connection(mesh::quic::Connection connection);
  void serve_stream(mesh::quic::Connection& connection, mesh::quic::Stream stream);
  Turn next_turn();

  std::string server_key_;
  shared::Seed seed_{};
  std::shared_ptr<mesh::quic::Endpoint> endpoint_;
  mutable std::mutex mutex_;
  std::deque<Turn> turns_;
  std::vector<Request> requests_;
  std::vector<Acked> acks_;
  std::vector<mesh::quic::Connection> live_;
  std::map<std::string, std::vector<nlohmann::json>> chats_;  // chat id -> messages held
  std::map<std::string, mesh::Receipt> totals_;
  // Apart from mutex_: the endpoint asks with its own lock held.
  mutable std::mutex tickets_mutex_;
  std::vector<std::string> tickets_;                // reservation id -> last acknowledged receipt
  std::vector<std::jthread> threads_;
  std::mutex threads_mutex_;
};

}  // namespace velk::testkit
