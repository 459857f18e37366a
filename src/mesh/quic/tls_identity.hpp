#pragma once
// A node's TLS identity: a self-signed certificate over its own Ed25519 key, so the TLS 1.3
// handshake proves that the peer holds the secret half of the node id it claims. Nobody signs
// these certificates; each side compares the peer's certificate key with the node id it expects.
#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "shared/signatures.hpp"

namespace velk::mesh::quic {

using NodeKey = std::array<std::uint8_t, 32>;

std::string node_key_hex(const NodeKey& key);
// 64 hex digits; an error text otherwise.
std::expected<NodeKey, std::string> parse_node_key(std::string_view hex);
NodeKey public_key_of(const shared::Seed& seed);

// Certificate credentials holding the node's certificate and key, shared by every TLS session of
// one endpoint.
class TlsIdentity {
 public:
  static std::expected<std::shared_ptr<TlsIdentity>, std::string> create(const shared::Seed& seed);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  const NodeKey& key() const { return key_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  NodeKey key_{};
};

// The Ed25519 key of the peer's one certificate in a finished (or finishing) handshake; an error
// text when the peer sent none, several, or one over another kind of key.
std::expected<NodeKey, std::string> peer_node_key(gnutls_session_t session);

}  // namespace velk::mesh::quic
