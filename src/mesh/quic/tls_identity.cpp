/*
 * Converts between a node's seed, its 32-byte public key, the key's hex text and TLS certificates.
 * For the local side, the seed yields the public key, both are loaded raw into a GnuTLS private
 * key, that key signs a certificate naming itself, and the pair goes into credentials owned by the
 * TlsIdentity. For the remote side, a session's certificate is reduced to the bare key, which the
 * caller still has to compare with the node it expects. Failures come back as text made of the
 * step and GnuTLS's own reason.
 */
#include "mesh/quic/tls_identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>

namespace velk::mesh::quic {

namespace {

std::string gnutls_text(std::string_view what, int code) {
  return std::string(what) + ": " + gnutls_strerror(code);
}

// Frees a GnuTLS object at scope end.
template <typename T, void (*Free)(T)>
struct Owned {
  T value = nullptr;
  ~Owned() {
    // The value is null until an init call fills it, so leaving the scope early frees nothing that
    // was never made.
    if (value) Free(value);
  }
};

}  // namespace

std::string node_key_hex(const NodeKey& key) {
  return shared::hex_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::expected<NodeKey, std::string> parse_node_key(std::string_view hex) {
  auto bytes = shared::hex_decode(hex);
  // Valid hex of another length still decodes, 62 digits to 31 bytes for instance, so the size is
  // checked before the fixed 32-byte copy below.
  if (!bytes || bytes->size() != 32) return std::unexpected("a node id is 64 hexadecimal characters");
  NodeKey key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

NodeKey public_key_of(const shared::Seed& seed) {
  // public_key_hex always yields 64 valid hex digits.
  return *parse_node_key(shared::public_key_hex(seed));
}

std::expected<std::shared_ptr<TlsIdentity>, std::string> TlsIdentity::create(const shared::Seed& seed) {
  // Made first so that each early return below also releases, through the destructor, whatever
  // credentials exist by then. The constructor is private, which rules out make_shared.
  std::shared_ptr<TlsIdentity> identity(new TlsIdentity());
  identity->key_ = public_key_of(seed);

  Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> key;
  if (int rc = gnutls_x509_privkey_init(&key.value); rc < 0) return std::unexpected(gnutls_text("key", rc));
  gnutls_datum_t x{const_cast<unsigned char*>(identity->key_.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  // An Ed25519 public key is one 32-byte string, so there is no y; k is the seed itself.
  if (int rc = gnutls_x509_privkey_import_ecc_raw(key.value, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rc < 0) {
    return std::unexpected(gnutls_text("key", rc));
  }

  Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit> crt;
  if (int rc = gnutls_x509_crt_init(&crt.value); rc < 0) return std::unexpected(gnutls_text("certificate", rc));
  auto id = node_key_hex(identity->key_);
  std::string dn = "CN=" + id;
  unsigned char serial[8] = {1};
  std::time_t now = std::time(nullptr);
  // From here the first failing call stops the rest, and its code reaches the single check after
  // the chain.
  int rc = gnutls_x509_crt_set_version(crt.value, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.value, serial, sizeof serial);
  // Validity is not checked by peers (the key is what counts); a wide window keeps clocks that
  // are off by days from mattering to any tool that looks.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.value, now - 86400);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.value, now + 10L * 365 * 86400);
  if (rc >= 0) rc = gnutls_x509_crt_set_dn(crt.value, dn.c_str(), nullptr);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.value, key.value);
  // Subject and issuer are the same object, which makes the certificate self-signed. Signing comes
  // last because the signature covers the fields set above.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt.value, crt.value, key.value, GNUTLS_DIG_SHA512, 0);
  if (rc < 0) return std::unexpected(gnutls_text("certificate", rc));

  if (rc = gnutls_certificate_allocate_credentials(&identity->credentials_); rc < 0) {
    return std::unexpected(gnutls_text("credentials", rc));
  }
  // The credentials keep their own copies, so key and crt can be freed when this function returns.
  if (rc = gnutls_certificate_set_x509_key(identity->credentials_, &crt.value, 1, key.value); rc < 0) {
    return std::unexpected(gnutls_text("credentials", rc));
  }
  return identity;
}

TlsIdentity::~TlsIdentity() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

std::expected<NodeKey, std::string> peer_node_key(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return std::unexpected("the peer sent no certificate");
  // A self-signed certificate needs no chain, and with exactly one there is no doubt which key
  // speaks for the peer.
  if (count != 1) return std::unexpected("the peer sent more than one certificate");
  Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit> crt;
  if (int rc = gnutls_x509_crt_init(&crt.value); rc < 0) return std::unexpected(gnutls_text("certificate", rc));
  if (int rc = gnutls_x509_crt_import(crt.value, &certs[0], GNUTLS_X509_FMT_DER); rc < 0) {
    return std::unexpected(gnutls_text("peer certificate", rc));
  }
  if (gnutls_x509_crt_get_pk_algorithm(crt.value, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    return std::unexpected("the peer's certificate key is not an Ed25519 key");
  }
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  if (int rc = gnutls_x509_crt_get_pk_ecc_raw(crt.value, &curve, &x, &y); rc < 0) {
    return std::unexpected(gnutls_text("peer certificate", rc));
  }
  NodeKey key{};
  // GnuTLS allocated x and y, so the outcome is only noted here and returned after both are freed.
  bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == key.size();
  if (ok) std::memcpy(key.data(), x.data, key.size());
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!ok) return std::unexpected("the peer's certificate key is not an Ed25519 key");
  return key;
}

}  // namespace velk::mesh::quic
