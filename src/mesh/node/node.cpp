#include "mesh/node/node.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include "mesh/quic/address.hpp"
#include "mesh/quic/tls_identity.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/node/relay.hpp"
#include "util/build_values.hpp"
#include "util/log.hpp"
#include "runtime/runtime.hpp"
#include "settings/text_util.hpp"
#include "shared/digest.hpp"

namespace velk::mesh {
namespace {

// The account id as a signed 64-bit integer: whole numbers only, within range.
std::optional<std::int64_t> account_id(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto id = record.find("id");
  if (id == record.end()) return std::nullopt;
  if (id->is_number_integer() && !id->is_number_unsigned()) return id->get<std::int64_t>();
  if (id->is_number_unsigned() && id->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(id->get<std::uint64_t>());
  return std::nullopt;
}

std::string text_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> env_name(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || !settings::text::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::chrono::milliseconds test_period(const char* name, std::chrono::milliseconds real) {
  if (const char* ms = util::test_env(name); ms && *ms)
    if (auto n = std::strtoll(ms, nullptr, 10); n > 0) return std::chrono::milliseconds(n);
  return real;
}

std::chrono::milliseconds answer_wait() { return test_period("VELK_MESH_ANSWER_WAIT_MS", std::chrono::milliseconds(120'000)); }

std::chrono::milliseconds turn_wait() { return test_period("VELK_MESH_TURN_LIMIT_MS", std::chrono::milliseconds(900'000)); }

void BuyerState::record_purchase(BuyerPurchase p) {
  std::lock_guard lock(purchases_lock);
  purchases.push_back(std::move(p));
  while (purchases.size() > kRecentPurchases) purchases.pop_front();
}

std::vector<BuyerPurchase> BuyerState::recent_purchases() {
  std::lock_guard lock(purchases_lock);
  return {purchases.rbegin(), purchases.rend()};
}

bool BuyerState::later(std::function<void()> work) {
  std::shared_ptr<util::WorkerPool> pool;
  {
    std::lock_guard lock(background_lock_);
    if (!background_) background_ = std::make_shared<util::WorkerPool>("mesh buyer", 1, 128);
    pool = background_;
  }
  return pool->try_post([work = std::move(work)](std::stop_token) { work(); });
}

std::shared_ptr<HostEnv> BuyerState::app() const {
  std::lock_guard lock(app_lock_);
  return app_;
}

bool BuyerState::set_app(std::shared_ptr<HostEnv> env) {
  std::lock_guard lock(app_lock_);
  if (app_) return false;
  app_ = std::move(env);
  return true;
}

Mesh::Mesh(shared::Seed secret_seed, NodeOptions node_options)
    : secret(secret_seed), node_id(shared::public_key_hex(secret_seed)), options(std::move(node_options)) {}

std::shared_ptr<Mesh> new_mesh(const NodeIdentity& identity, NodeOptions options) {
  return std::make_shared<Mesh>(identity.seed, std::move(options));
}

std::string registration_identity(const CloudAccess& access) {
  return access.base + "|" + shared::sha256_hex(access.token);
}

std::optional<Registration> registration(const Mesh& mesh) {
  std::shared_lock lock(mesh.registration_lock);
  return mesh.registration;
}

void clear_registration(Mesh& mesh) {
  {
    std::unique_lock lock(mesh.registration_lock);
    mesh.registration.reset();
  }
  std::unique_lock lock(mesh.registered_for_lock);
  mesh.registered_for.clear();
}

std::expected<Registration, std::string> node_start(Mesh& mesh, const CloudAccess& access) {
  const std::string identity = registration_identity(access);
  bool same = false;
  {
    std::shared_lock lock(mesh.registered_for_lock);
    same = mesh.registered_for == identity;
  }
  if (same) {
    if (auto cached = registration(mesh)) return *cached;
  }

  // The mesh's own account call first; the general one when it has no usable id.
  nlohmann::json account;
  auto whoami = cloud_get_json(access, "/api/mesh/whoami");
  if (whoami && account_id(*whoami)) {
    account = std::move(*whoami);
  } else {
    auto me = cloud_get_json(access, "/api/me");
    if (!me) return std::unexpected(me.error());
    account = std::move(*me);
  }
  auto user_id = account_id(account);
  if (!user_id) return std::unexpected(std::string("no_user_id"));

  const std::int64_t ts = unix_seconds();
  const std::string signature =
      shared::sign_hex(mesh.secret, fmt::format("velk-mesh-device|{}|{}|{}", *user_id, mesh.node_id, ts));
  std::string name = runtime::local_mode() ? std::string("VELK Cloud") : device_name().value_or("");

  // The cloud expects endpoint, name, sig, ts: their sorted order too.
  nlohmann::json body = {{"endpoint", mesh.node_id}, {"name", name}, {"sig", signature}, {"ts", ts}};
  auto answer = cloud_post_json(access, "/api/mesh/device", body);
  if (!answer) return std::unexpected(answer.error());

  Registration fresh{text_member(*answer, "server_key"), text_member(*answer, "relay")};
  // Anything but a 32-byte key in hex would make every reservation check fail later.
  if (fresh.server_key.size() != 64 || !shared::hex_decode(fresh.server_key))
    return std::unexpected(std::string("no_server_key"));
  {
    std::unique_lock lock(mesh.registration_lock);
    mesh.registration = fresh;
  }
  {
    std::unique_lock lock(mesh.registered_for_lock);
    mesh.registered_for = identity;
  }
  return fresh;
}

quic::ServeLimits node_serve_limits() {
  quic::ServeLimits limits;
  limits.bidi_streams = 8;
  limits.uni_streams = 0;
  limits.connections = 256;
  // A buyer's chats to this host share one connection; a second covers the old one of a buyer
  // that started again before this side noticed it was gone.
  limits.per_peer = 2;
  limits.first_max = kControlFrameMax;
  limits.first_wait = std::chrono::seconds(5);
  limits.waiting_bytes = 4u << 20;
  limits.proof_wait = std::chrono::seconds(10);
  limits.unproven = 64;
  limits.unproven_per_address = 8;
  limits.unproven_streams = 2;
  // A buyer shows its reservation at once (it dials while the cloud reserves): a moment is enough.
  limits.unproven_grace = std::chrono::seconds(2);
  // Enough for a greeting and an everyday request; a larger request is let in as the host makes
  // room for it.
  limits.stream_window = 64u << 10;
  limits.connection_window = 1u << 20;
  return limits;
}

quic::Timeouts node_timeouts() {
  quic::Timeouts t;
  t.direct = std::chrono::seconds(4);
  return t;
}

quic::DialLimits node_dial_limits() {
  quic::DialLimits limits;
  limits.bidi_streams = 0;
  limits.uni_streams = 4;
  return limits;
}

std::expected<std::shared_ptr<quic::Endpoint>, std::string> build_endpoint(Mesh& mesh) {
  auto current = registration(mesh);
  const std::string relay = current ? current->relay : std::string();

  std::lock_guard lock(mesh.endpoint_lock);
  if (mesh.endpoint && mesh.endpoint->relay == relay && !mesh.endpoint->endpoint->closed())
    return mesh.endpoint->endpoint;
  if (mesh.endpoint) {
    auto old = std::move(*mesh.endpoint);
    mesh.endpoint.reset();
    if (old.relays) old.relays->close();
    old.endpoint->close();
  }
  quic::EndpointOptions options;
  options.seed = mesh.secret;
  options.bind = mesh.options.bind;
  options.timeouts = mesh.options.timeouts;
  options.serve = mesh.options.serve;
  options.dial = mesh.options.dial;
  // The endpoint lives inside the node, so the node outlives every check.
  options.check_ticket = [&mesh](std::string_view ticket) { return ticket_buyer(mesh, ticket); };
  auto bound = quic::Endpoint::bind(std::move(options));
  if (!bound) return std::unexpected("mesh endpoint: " + bound.error());
  auto relays = Relays::attach(*bound, Relays::Options{mesh.secret, mesh.node_id});
  // The node's own relay: where buyers reach it when they cannot directly, and where peers ask
  // it to open its NAT. Its welcome is waited for a few seconds; the endpoint is used either way.
  if (is_relay_url(relay)) {
    auto env = mesh.buyer.app();
    if (auto access = env ? env->cloud_access() : std::nullopt) (void)relays->link(relay, *access);
  }
  mesh.endpoint = Mesh::LiveEndpoint{relay, *bound, relays};
  return *bound;
}

std::string reservation_ticket(const Signed& reservation) { return json::write_record(reservation); }

std::optional<quic::NodeKey> ticket_buyer(const Mesh& mesh, std::string_view ticket) {
  auto value = json::parse(ticket);
  if (!value) return std::nullopt;
  auto reservation = signed_reservation_from_value(*value);
  if (!reservation) return std::nullopt;
  const auto reg = registration(mesh);
  if (!reg || reservation->body.host != mesh.node_id || reservation->body.expires < unix_seconds() ||
      !verify_signed(*reservation, reg->server_key))
    return std::nullopt;
  auto buyer = quic::parse_node_key(reservation->body.buyer);
  if (!buyer) return std::nullopt;
  return *buyer;
}

std::expected<quic::Connection, std::string> connect(Mesh& mesh, const Provider& provider, std::string_view ticket,
                                                     const DialWay& way) {
  auto endpoint = build_endpoint(mesh);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto key = quic::parse_node_key(provider.endpoint);
  if (!key) return std::unexpected("bad host key: " + key.error());
  if (way.relay_only) {
    if (!is_relay_url(provider.relay)) return std::unexpected(std::string("connect: no relay announced"));
    std::shared_ptr<Relays> relays;
    {
      std::lock_guard lock(mesh.endpoint_lock);
      if (mesh.endpoint) relays = mesh.endpoint->relays;
    }
    auto env = mesh.buyer.app();
    auto access = env ? env->cloud_access() : std::nullopt;
    auto link = relays && access ? relays->link(provider.relay, *access) : nullptr;
    if (!link || !link->ready()) return std::unexpected(std::string("connect: relay not reachable"));
    relays->route(*key, link);
    auto connected = (*endpoint)->connect(*key, {(*endpoint)->tunnel_address(*key)},
                                          way.limit.value_or(mesh.options.connect_limit), ticket);
    if (connected) util::logf("MESH", "Anbieter {} erreicht: über das Relais", provider.endpoint.substr(0, 12));
    return connected;
  }
  auto candidates = quic::dial_candidates(provider.addrs, provider.relay);
  // Behind NATs: the host is asked through its relay to open its NAT towards this node's
  // addresses while this node sends towards the host's (each side's first datagram opens its own
  // NAT for the other), then dialled directly; the relay carries the connection when that fails.
  if (is_relay_url(provider.relay)) {
    std::shared_ptr<Relays> relays;
    {
      std::lock_guard lock(mesh.endpoint_lock);
      if (mesh.endpoint) relays = mesh.endpoint->relays;
    }
    auto env = mesh.buyer.app();
    auto access = env ? env->cloud_access() : std::nullopt;
    auto link = relays && access ? relays->link(provider.relay, *access) : nullptr;
    if (link && link->ready()) {
      relays->route(*key, link);
      relays->wait_public_address(std::chrono::seconds(2));
      link->request_punch(*key, (*endpoint)->direct_addresses());
      const std::string punch = std::string(kPunchMagic) + std::string(reinterpret_cast<const char*>(
                                                                            (*endpoint)->node_key().data()),
                                                                        32);
      for (const auto& a : candidates) (*endpoint)->send_raw(a, punch);
      candidates.push_back((*endpoint)->tunnel_address(*key));
      // The host's punch has a moment to go out before the first attempt knocks.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  auto connected = (*endpoint)->connect(*key, candidates, way.limit.value_or(mesh.options.connect_limit), ticket);
  if (connected) {
    const auto remote = quic::parse_socket_address(connected->remote_address());
    const bool relayed = remote && quic::Endpoint::is_tunnel_address(*remote);
    util::logf("MESH", "Anbieter {} erreicht: {}", provider.endpoint.substr(0, 12),
               relayed ? std::string("über das Relais") : "direkt " + connected->remote_address());
  }
  return connected;
}

std::optional<std::string> device_name() {
  if (auto name = env_name("COMPUTERNAME")) return name;
  return env_name("HOSTNAME");
}

}  // namespace velk::mesh
