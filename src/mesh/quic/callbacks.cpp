// What QUIC and TLS call back into: a connection's handshake, its streams' data, acknowledgements
// and ends, its connection IDs; and the settings and TLS session each new connection starts with.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "mesh/quic/core.hpp"
#include "mesh/quic/first_flight.hpp"

namespace velk::mesh::quic::detail {

namespace {

ConnState* state_of(void* user_data) { return static_cast<ConnState*>(user_data); }

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  ConnState& c = *state_of(user_data);
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(c.tls, &selected) != 0 ||
      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != alpn) {
    c.tls_failure = "the peer does not speak " + std::string(alpn);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!c.peer_known) {
    c.tls_failure = "the peer proved no node key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A client learns that the server accepted its certificate only when the server confirms the
  // handshake; until then the connection is not handed out.
  if (!c.server) return 0;
  c.phase = Phase::established;
  c.established_at = std::chrono::steady_clock::now();
  {
    Core& core = *c.core;
    c.gate = core.serve.first_max > 0;
    // The handshake proves the key a ticket was signed with, or the ticket's place goes.
    if (c.vouched_for && *c.vouched_for != c.peer) c.vouched_for.reset();
    // A node that never accepts would otherwise collect connections without end. A ticket's
    // holder is not turned away for a flood's backlog: their places are few (kTicketUses a node).
    constexpr std::size_t accept_backlog = 64;
    if (core.accept_queue.size() >= accept_backlog && !c.vouched_for) {
      c.refusal = "too many connections waiting to be accepted";
      return 0;
    }
    // One node holds only so many connections here, however many it opens.
    if (core.serve.per_peer > 0) {
      std::size_t same = 0;
      for (auto& other : core.conns)
        if (other.get() != &c && other->server && other->phase == Phase::established && other->peer_known &&
            other->peer == c.peer && other->refusal.empty())
          ++same;
      if (same >= core.serve.per_peer) {
        c.refusal = "too many connections from this node";
        return 0;
      }
    }
    core.accept_queue.push_back(core.shared_of(c));
  }
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  ConnState& c = *state_of(user_data);
  if (!c.server && c.phase == Phase::handshaking) c.phase = Phase::established;
  return 0;
}

std::shared_ptr<StreamState> find_stream(ConnState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
  ConnState& c = *state_of(user_data);
  Core& core = *c.core;
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->start_window(core.initial_window(c, false, !(id & 0x2)));
  c.streams[id] = s;
  // Stream ids with bit 1 set are unidirectional.
  if (id & 0x2) {
    s->fin_requested = s->fin_sent = true;  // nothing to send on the peer's one-way stream
    c.incoming_uni.push_back(s);
  } else if (c.gate) {
    // Nothing of the program's is spent on it until its first message is in.
    s->gated = true;
    s->gate_deadline = std::chrono::steady_clock::now() + core.serve.first_wait;
    core.gated.emplace_back(core.shared_of(c), s);
  } else {
    c.incoming_bi.push_back(s);
    if (c.loop_served) core.ready.emplace_back(core.shared_of(c), s);
  }
  return 0;
}

// The length of the frame at the front of `bytes`, once its prefix is in.
std::optional<std::uint32_t> first_length(const std::string& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t length, void* user_data, void*) {
  ConnState& c = *state_of(user_data);
  auto s = find_stream(c, id);
  if (!s) return 0;
  if (s->read_stopped) {
    c.unread_credit += length;
  } else {
    s->received.append(reinterpret_cast<const char*>(data), length);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  if (s->gated && !s->read_stopped) {
    Core& core = *c.core;
    core.waiting_bytes += length;
    auto announced = first_length(s->received);
    if (announced && *announced > core.serve.first_max) {
      core.to_refuse.emplace_back(core.shared_of(c), s);  // larger than any first message may be
    } else if (announced && s->received.size() - 4 >= *announced) {
      core.release_stream(c, s);
    } else if (core.waiting_bytes > core.serve.waiting_bytes || s->fin_received) {
      core.to_refuse.emplace_back(core.shared_of(c), s);  // too much waiting, or ended early
    }
  }
  return 0;
}

int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* user_data,
                         void*) {
  ConnState& c = *state_of(user_data);
  auto s = find_stream(c, id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + length);
  while (!s->chunks.empty() && s->chunks_offset + s->chunks.front().size() <= s->acked) {
    s->chunks_offset += s->chunks.front().size();
    s->chunks.pop_front();
    if (s->send_index > 0) {
      --s->send_index;
    } else {
      s->send_index_offset = s->chunks_offset;
    }
  }
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
  ConnState& c = *state_of(user_data);
  if (auto s = find_stream(c, id)) {
    c.core->ungate(*s);
    // Before the credit below: what the program holds for the stream is free by the time the
    // peer may open the next one.
    s->close_now();
  }
  c.streams.erase(id);
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (id & 0x2) {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
  }
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data, void*) {
  ConnState& c = *state_of(user_data);
  if (auto s = find_stream(c, id)) {
    c.core->ungate(*s);
    // Nobody will read what a reset stream still holds.
    s->reset_received = true;
    c.unread_credit += s->received.size() - s->read_pos;
    s->received.clear();
    s->read_pos = 0;
  }
  return 0;
}

void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
}

int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* user_data) {
  ConnState& c = *state_of(user_data);
  random_bytes(cid->data, length);
  cid->datalen = length;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = cid_key(cid->data, length);
  if (auto self = c.core->shared_of(c)) c.core->by_cid[key] = self;
  c.cids.push_back(key);
  return 0;
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnState& c = *state_of(user_data);
  auto key = cid_key(cid->data, cid->datalen);
  c.core->by_cid.erase(key);
  std::erase(c.cids, key);
  return 0;
}

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return state_of(ref->user_data)->conn; }

// Runs when the peer's certificate arrives: the key in it is the node the peer claims to be (the
// TLS 1.3 CertificateVerify then proves it holds the secret half).
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnState& c = *state_of(ref->user_data);
  auto key = peer_node_key(session);
  if (!key) {
    c.tls_failure = key.error();
    return -1;
  }
  if (c.server) {
    if (c.core->accept_peer && !c.core->accept_peer(*key)) {
      c.tls_failure = "node " + node_key_hex(*key) + " is not accepted here";
      return -1;
    }
  } else if (*key != c.expected_peer) {
    c.tls_failure = "the peer's key " + node_key_hex(*key) + " is not the expected node " + node_key_hex(c.expected_peer);
    return -1;
  }
  c.peer = *key;
  c.peer_known = true;
  return 0;
}

// The ticket travels as a TLS extension of the client's hello, so the server has it with the
// client's first flight, before the handshake is done; it is sealed to the server (ticket_box), so
// nobody else reads it.
constexpr int ticket_extension = kTicketExtension;

ConnState& conn_of_session(gnutls_session_t session) {
  return *state_of(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session))->user_data);
}

int send_ticket(gnutls_session_t session, gnutls_buffer_t out) {
  ConnState& c = conn_of_session(session);
  if (c.server || c.ticket.empty()) return 0;
  if (gnutls_buffer_append_data(out, c.ticket.data(), c.ticket.size()) < 0) return GNUTLS_E_MEMORY_ERROR;
  return static_cast<int>(c.ticket.size());
}

int receive_ticket(gnutls_session_t session, const unsigned char* data, std::size_t size) {
  ConnState& c = conn_of_session(session);
  Core& core = *c.core;
  if (!c.server || size == 0 || size > kMaxTicket + kTicketProofBytes + kTicketSealBytes || !core.check_ticket ||
      !core.tickets)
    return 0;
  // One that is not sealed to this node, or changed on the way, is no ticket. What it is worth is
  // judged once ngtcp2 has returned (Core::judge_ticket).
  if (auto opened = core.tickets->open(std::string_view(reinterpret_cast<const char*>(data), size))) {
    c.ticket = std::move(opened->ticket);
    c.ticket_proof = std::move(opened->proof);
  }
  return 0;
}

}  // namespace

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.stream_open = on_stream_open;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  return cb;
}

void fill_settings(const Core& core, bool server, ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  const Timeouts& t = core.timeouts;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.handshake_timeout = static_cast<ngtcp2_duration>(t.handshake.count()) * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 1u << 20;
  params.initial_max_stream_data_bidi_remote = 1u << 20;
  params.initial_max_stream_data_uni = 1u << 20;
  params.initial_max_data = 4u << 20;
  if (server) {
    // What a peer may have sent here unread stays within fixed windows: the program allows more
    // only for what it has budgeted (Stream::allow).
    params.initial_max_stream_data_bidi_remote = core.serve.stream_window;
    params.initial_max_stream_data_uni = core.serve.stream_window;
    params.initial_max_data = core.serve.connection_window;
  } else {
    settings.max_window = 24u << 20;
    settings.max_stream_window = 16u << 20;
  }
  // What the other side may open here: the nodes that dial this one are bounded by ServeLimits
  // (fewer streams until a connection is proven), the nodes this one dials by DialLimits.
  const std::uint64_t serve_streams =
      core.serve.unproven_streams > 0 ? std::min(core.serve.unproven_streams, core.serve.bidi_streams)
                                      : core.serve.bidi_streams;
  params.initial_max_streams_bidi = server ? serve_streams : core.dial.bidi_streams;
  params.initial_max_streams_uni = server ? core.serve.uni_streams : core.dial.uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle.count()) * NGTCP2_MILLISECONDS;
}

// A TLS session for one connection; an error text when GnuTLS refuses a step.
std::string set_up_tls(Core& core, ConnState& c) {
  int rc = gnutls_init(&c.tls, (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) {
    c.tls = nullptr;
    return std::string("TLS: ") + gnutls_strerror(rc);
  }
  rc = gnutls_priority_set(c.tls, core.priority);
  if (rc >= 0) rc = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, core.identity->credentials());
  if (rc >= 0) {
    rc = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
    if (rc != 0) return "TLS: cannot set up QUIC on the session";
  }
  if (rc >= 0) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                         static_cast<unsigned>(alpn.size())};
    rc = gnutls_alpn_set_protocols(c.tls, &proto, 1, c.server ? GNUTLS_ALPN_MANDATORY : 0);
  }
  if (rc < 0) return std::string("TLS: ") + gnutls_strerror(rc);
  // Both sides prove their node key; the server asks the client for its certificate too.
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(c.tls, verify_peer);
  if (rc >= 0)
    rc = gnutls_session_ext_register(c.tls, "velk-ticket", ticket_extension, GNUTLS_EXT_TLS, receive_ticket,
                                     send_ticket, nullptr, nullptr, nullptr,
                                     GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_TLS);
  if (rc < 0) return std::string("TLS: ") + gnutls_strerror(rc);
  c.conn_ref.get_conn = conn_of_ref;
  c.conn_ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.conn_ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

}  // namespace velk::mesh::quic::detail
