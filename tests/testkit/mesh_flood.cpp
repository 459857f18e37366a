#include "testkit/mesh_flood.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace velk::testkit {

HandshakeFlood::HandshakeFlood(const mesh::quic::NodeKey& host, std::vector<mesh::quic::SocketAddress> candidates,
                               const std::vector<std::string>& addresses, int threads, std::chrono::milliseconds give_up)
    : host_(host), candidates_(std::move(candidates)), give_up_(give_up) {
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    mesh::quic::EndpointOptions options;
    options.seed.fill(0x5A);
    options.seed[0] = static_cast<std::uint8_t>(i);
    options.seed[1] = static_cast<std::uint8_t>(i >> 8);
    options.seed[3] = 0xF2;
    options.bind = addresses[i] + ":0";
    if (auto endpoint = mesh::quic::Endpoint::bind(options)) nodes_.push_back(*endpoint);
  }
  for (int i = 0; i < threads; ++i) flood_.emplace_back([this, i, threads] { run(i, threads); });
}

HandshakeFlood::~HandshakeFlood() { stop(); }

void HandshakeFlood::stop() {
  stop_ = true;
  flood_.clear();
}

void HandshakeFlood::run(int i, int threads) {
  if (nodes_.empty()) return;
  // A flood comes from other computers: on a busy machine its senders yield to the programs
  // under test, whose processors a remote flood could not take.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  for (std::size_t n = static_cast<std::size_t>(i); !stop_; n += static_cast<std::size_t>(threads)) {
    (void)nodes_[n % nodes_.size()]->connect(host_, candidates_, give_up_);
    ++dialled_;
  }
}

std::vector<std::string> loopback_networks(int count) {
  std::vector<std::string> addresses;
  for (int i = 0; i < count; ++i)
    addresses.push_back("127." + std::to_string(1 + i / 100) + "." + std::to_string(i % 100) + ".1");
  return addresses;
}

}  // namespace velk::testkit
