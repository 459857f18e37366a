/*
 * Carries datagrams between peers over WebSocket links to relays and helps them find a direct way
 * through their NATs. Relays keeps one link per URL and remembers through which link a peer was
 * last heard; the endpoint's tunnel callback sends along that route, and binary messages from the
 * relay go back into the endpoint. Each link has its own io thread, which alone uses the socket
 * and timers, so other threads post work to it. A relay's welcome makes a link ready and may name
 * a reflector, whose answer to a probe reveals the node's public address.
 */
#include "mesh/node/relay.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "util/log.hpp"
#include "util/service_thread.hpp"

namespace velk::mesh {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Queued for one relay at once; beyond it packets are dropped like lost datagrams.
constexpr int kMostQueued = 1024;
// Punch requests a node answers per minute, and addresses per request.
constexpr std::size_t kPunchesPerMinute = 30;
constexpr std::size_t kAddressesPerPunch = 8;

// Wall-clock seconds, because the relay on another machine reads them; the steady Clock above
// means nothing outside this computer.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Aborts when the generator fails: the buffer starts as zeros, so going on could hand out a
// predictable nonce.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

// The raw bytes rather than the hex form, as relay messages and punch datagrams carry them.
std::string key_bytes(const quic::NodeKey& key) { return std::string(reinterpret_cast<const char*>(key.data()), key.size()); }

}  // namespace

bool is_relay_url(std::string_view relay) {
  auto address = net::parse_ws_url(relay);
  if (!address) return false;
  // The link carries the login: plain only to this computer.
  if (address->tls) return true;
  return net::is_private_channel("http://" + std::string(relay.substr(relay.find("://") + 3)));
}

// Handlers hold a plain reference to this struct, which lives as long as its RelayLink. They must
// therefore lock their weak_ptr to the link before they touch it. The io_context has to stay
// declared ahead of the work guard and timers that are built from it.
struct RelayLink::Impl {
  // Weak, since Relays owns its links and a strong pointer back would keep both alive for good.
  std::weak_ptr<Relays> relays;
  std::string url;
  CloudAccess access;
  asio::io_context ioc;
  // Keeps run() from returning while nothing is pending; close() releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::jthread thread;
  // On the io thread only.
  std::shared_ptr<net::WsConnection> ws;
  asio::steady_timer retry{ioc};
  asio::steady_timer probe{ioc};
  std::chrono::milliseconds backoff{1'000};
  std::optional<quic::SocketAddress> reflector;
  bool closing = false;
  // Shared with other threads.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool ready = false;
  // Atomic because senders count up on their own threads and the io thread counts down.
  std::atomic<int> queued{0};
};

namespace {

// Declared early because connecting and retrying call each other.
void connect_link(const std::shared_ptr<RelayLink>& self, RelayLink::Impl& in);

// Marks the link as not ready even when it is closing, and only then decides whether to try again.
void schedule_retry(const std::shared_ptr<RelayLink>& self, RelayLink::Impl& in) {
  {
    std::lock_guard lock(in.mutex);
    in.ready = false;
  }
  if (in.closing) return;
  in.retry.expires_after(in.backoff);
  // Doubled after use, so the pauses run 1, 2, 4, 8, 16 and then 30 seconds, as 32 is cut to the
  // limit.
  in.backoff = std::min<std::chrono::milliseconds>(in.backoff * 2, std::chrono::milliseconds(30'000));
  std::weak_ptr<RelayLink> weak = self;
  in.retry.async_wait([weak, &in](const boost::system::error_code& ec) {
    auto link = weak.lock();
    // A cancelled wait arrives with an error, so close() does not set off another connection.
    if (!ec && link) connect_link(link, in);
  });
}

// Sends one probe and sets the timer for the next. Setting the timer cancels a wait still pending,
// whose handler then stops on the error, so a welcome after a reconnect restarts the rhythm
// instead of adding a second one. It ends once Relays is gone or the link is closing.
void probe_loop(const std::shared_ptr<RelayLink>& self, RelayLink::Impl& in) {
  auto relays = in.relays.lock();
  if (!relays || !in.reflector || in.closing) return;
  relays->send_probe(*in.reflector);
  // Now and then, which also keeps the NAT's mapping of the socket alive for peers that punch
  // towards it.
  in.probe.expires_after(relays->options().probe_every);
  std::weak_ptr<RelayLink> weak = self;
  in.probe.async_wait([weak, &in](const boost::system::error_code& ec) {
    auto link = weak.lock();
    if (!ec && link) probe_loop(link, in);
  });
}

// Binary messages are datagrams with the peer's 32-byte key in front; text messages are JSON whose
// "t" names their kind. Unknown kinds are ignored.
void on_message(const std::shared_ptr<RelayLink>& self, RelayLink::Impl& in, net::WsMessage m) {
  auto relays = in.relays.lock();
  if (!relays) return;
  if (m.kind == net::WsKind::binary) {
    // At 32 bytes there is a key but no datagram; a message of 33 delivers a single byte.
    if (m.data.size() <= 32) return;
    quic::NodeKey from{};
    std::copy_n(m.data.begin(), 32, from.begin());
    // The route is set before delivery, so a reply the endpoint sends while handling this datagram
    // already finds its way back.
    relays->route(from, self);
    if (auto endpoint = relays->endpoint().lock()) endpoint->tunnel_received(from, std::string_view(m.data).substr(32));
    return;
  }
  // With exceptions off, broken JSON gives a discarded value, which is not an object and is
  // dropped by the next check.
  json message = json::parse(m.data, nullptr, false);
  if (!message.is_object()) return;
  const std::string kind = message.value("t", "");
  if (kind == "welcome") {
    const std::string udp = message.value("udp", "");
    in.reflector = quic::parse_socket_address(udp);
    // Known before the link counts as ready: whoever waits for it may then wait for the address.
    if (in.reflector) relays->expect_public_address();
    {
      std::lock_guard lock(in.mutex);
      in.ready = true;
    }
    in.changed.notify_all();
    // Reset on the welcome and not on connecting: a relay that accepts the socket and then drops
    // it still sees growing pauses.
    in.backoff = std::chrono::milliseconds(1'000);
    if (in.reflector) {
      // A few at once (a datagram may be lost), then the slow rhythm.
      for (int i = 0; i < 3; ++i) relays->send_probe(*in.reflector);
      // The loop sends a probe of its own at once, so four go out together.
      probe_loop(self, in);
    }
  } else if (kind == "punch") {
    auto from = quic::parse_node_key(message.value("from", ""));
    if (!from || !message.contains("addrs") || !message["addrs"].is_array()) return;
    std::vector<std::string> addrs;
    // Takes the first eight texts. Other values are skipped and do not use up a place.
    for (const auto& a : message["addrs"])
      if (a.is_string() && addrs.size() < kAddressesPerPunch) addrs.push_back(a.get<std::string>());
    // Set even if the punch is then refused for its rate, so the peer can still be reached through
    // this relay.
    relays->route(*from, self);
    relays->punch_requested(*from, addrs);
  }
}

// One read at a time: the next is started after the message has been handled, which keeps
// datagrams and control messages in order.
void read_loop(const std::shared_ptr<RelayLink>& self, RelayLink::Impl& in) {
  std::weak_ptr<RelayLink> weak = self;
  in.ws->read([weak, &in](std::expected<net::WsMessage, std::string> m) {
    auto link = weak.lock();
    if (!link) return;
    if (!m) {
      if (!in.closing) util::logf("MESH", "Relais getrennt: {}", m.error());
      // Emptied before the retry is planned, so packets sent during the pause are dropped instead
      // of going to a dead connection.
      in.ws.reset();
      schedule_retry(link, in);
      return;
    }
    on_message(link, in, std::move(*m));
    if (in.ws) read_loop(link, in);
  });
}

void connect_link(const std::shared_ptr<RelayLink>& self, RelayLink::Impl& in) {
  auto relays = in.relays.lock();
  if (!relays || in.closing) return;
  net::WsRequest request;
  request.url = in.url;
  request.headers = in.access.headers;
  request.headers.push_back({"authorization", "Bearer " + in.access.token});
  request.connect_limit = std::chrono::milliseconds(15'000);
  request.max_message = 64 * 1024;
  // A reference into Relays, valid while the local pointer above holds it. The handler below runs
  // later and so takes its own copies of node id and seed.
  const auto& opts = relays->options();
  std::weak_ptr<RelayLink> weak = self;
  net::WsConnection::connect(in.ioc, std::move(request),
                             [weak, &in, node = opts.node_id, seed = opts.seed](
                                 std::expected<std::shared_ptr<net::WsConnection>, std::string> connected) {
                               auto link = weak.lock();
                               if (!link) return;
                               if (!connected) {
                                 util::logf("MESH", "Relais nicht erreichbar: {}", connected.error());
                                 schedule_retry(link, in);
                                 return;
                               }
                               in.ws = *connected;
                               // Read once, since the same second goes into the signed text and
                               // into "ts". Two readings could straddle a second, and the relay
                               // would rebuild a different text from the one signed.
                               const std::int64_t ts = unix_now();
                               const json hello = {{"node", node},
                                                   {"sig", shared::sign_hex(seed, "velk-mesh-relay|" + node + "|" +
                                                                                         std::to_string(ts))},
                                                   {"t", "hello"},
                                                   {"ts", ts}};
                               in.ws->send({net::WsKind::text, hello.dump()});
                               // Reading starts right after the hello; the link counts as ready
                               // only when the welcome comes in.
                               read_loop(link, in);
                             });
}

}  // namespace

RelayLink::RelayLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayLink::~RelayLink() { close(); }

bool RelayLink::ready() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ready;
}

// Returns false if the limit passes first. The condition is checked before waiting, so a welcome
// that came earlier is not missed. Not for the io thread, which has to receive that welcome
// itself.
bool RelayLink::wait_ready(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->ready; });
}

void RelayLink::request_punch(const quic::NodeKey& peer, const std::vector<std::string>& addrs) {
  json list = json::array();
  for (const auto& a : addrs) list.push_back(a);
  json message = {{"addrs", std::move(list)}, {"t", "punch"}, {"to", quic::node_key_hex(peer)}};
  // The handler owns a reference to the link, which keeps it alive until the post has run. Without
  // a connection the request is dropped silently.
  asio::post(impl_->ioc, [self = shared_from_this(), text = message.dump()] {
    if (self->impl_->ws) self->impl_->ws->send({net::WsKind::text, text});
  });
}

void RelayLink::send(const quic::NodeKey& peer, std::string datagram) {
  // Counts messages posted but not yet picked up by the io thread: with 1023 waiting one more is
  // taken, with 1024 the datagram is dropped.
  if (impl_->queued.load() >= kMostQueued) return;
  ++impl_->queued;
  std::string message = key_bytes(peer) + datagram;
  asio::post(impl_->ioc, [self = shared_from_this(), message = std::move(message)]() mutable {
    auto& in = *self->impl_;
    // Counted down before the socket is checked, so packets dropped while disconnected free their
    // place as well.
    --in.queued;
    if (in.ws) in.ws->send({net::WsKind::binary, std::move(message)});
  });
}

// A second call finds no joinable thread and does nothing, so the destructor may follow an
// explicit close.
void RelayLink::close() {
  if (!impl_ || !impl_->thread.joinable()) return;
  asio::post(impl_->ioc, [&in = *impl_] {
    // Set first, so that a read failing because of the drop below is neither logged nor followed
    // by a retry.
    in.closing = true;
    in.retry.cancel();
    in.probe.cancel();
    if (in.ws) in.ws->drop();
    in.ws.reset();
    // Lets run() return once the remaining handlers are done; otherwise the join below would not
    // end.
    in.work.reset();
  });
  // A handler may hold the last reference and so run the destructor on the io thread, and a thread
  // cannot join itself.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
  } else {
    impl_->thread.join();
  }
}

// ---- Relays ----

Relays::Relays(std::shared_ptr<quic::Endpoint> endpoint, Options options)
    : endpoint_(endpoint), options_(std::move(options)), probe_nonce_(random_bytes(16)) {}

Relays::~Relays() { close(); }

// The callbacks need a weak_ptr, which exists only once a shared_ptr owns the object, so they are
// set here and not in the constructor. Being weak, they do not let the endpoint keep Relays alive.
std::shared_ptr<Relays> Relays::attach(std::shared_ptr<quic::Endpoint> endpoint, Options options) {
  std::shared_ptr<Relays> relays(new Relays(endpoint, std::move(options)));
  std::weak_ptr<Relays> weak = relays;
  endpoint->set_tunnel([weak](const quic::NodeKey& peer, std::string datagram) {
    if (auto r = weak.lock()) r->tunnel_send(peer, std::move(datagram));
  });
  endpoint->set_raw_handler([weak](const quic::SocketAddress& from, std::string_view datagram) {
    if (auto r = weak.lock()) r->raw_received(from, datagram);
  });
  return relays;
}

// Returns null for a URL that is not allowed. A new link is returned after at most ready_wait,
// ready or not, and goes on trying by itself; a known URL returns its link at once, with the
// access it was made with.
std::shared_ptr<RelayLink> Relays::link(const std::string& url, const CloudAccess& access) {
  if (!is_relay_url(url)) return nullptr;
  std::shared_ptr<RelayLink> made;
  {
    std::lock_guard lock(mutex_);
    // Search and insertion share one lock, so two callers with the same URL cannot open two links.
    if (auto found = links_.find(url); found != links_.end()) return found->second;
    auto impl = std::make_unique<RelayLink::Impl>();
    impl->relays = weak_from_this();
    impl->url = url;
    impl->access = access;
    made = std::make_shared<RelayLink>(std::move(impl));
    links_.emplace(url, made);
  }
  // From here on without the lock: the welcome handler takes mutex_ in expect_public_address, so
  // waiting for readiness while holding it would block the very thread that reports it.
  auto& in = *made->impl_;
  in.thread = util::start_service_thread("mesh relay", [&in] { in.ioc.run(); });
  asio::post(in.ioc, [weak = std::weak_ptr<RelayLink>(made), &in] {
    if (auto link = weak.lock()) connect_link(link, in);
  });
  made->wait_ready(options_.ready_wait);
  return made;
}

void Relays::route(const quic::NodeKey& peer, const std::shared_ptr<RelayLink>& link) {
  std::lock_guard lock(mutex_);
  // The latest link wins. It is held weakly, so a route does not keep a closed link alive.
  routes_[peer] = link;
}

void Relays::close() {
  std::map<std::string, std::shared_ptr<RelayLink>> links;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and closed outside it: close() joins the io thread, whose handlers
    // may be waiting for mutex_.
    links.swap(links_);
    routes_.clear();
  }
  for (auto& [url, link] : links) link->close();
}

void Relays::tunnel_send(const quic::NodeKey& peer, std::string datagram) {
  std::shared_ptr<RelayLink> link;
  {
    std::lock_guard lock(mutex_);
    if (auto found = routes_.find(peer); found != routes_.end()) link = found->second.lock();
  }
  // With no route, or a link that is gone, the datagram is lost, as one may be on the network.
  if (link) link->send(peer, std::move(datagram));
}

void Relays::expect_public_address() {
  std::lock_guard lock(mutex_);
  reflector_named_ = true;
}

void Relays::send_probe(const quic::SocketAddress& reflector) {
  // The nonce stays the same for the life of this object, so a late answer to an earlier probe
  // still counts.
  if (auto endpoint = endpoint_.lock()) endpoint->send_raw(reflector, std::string(kStunMagic) + probe_nonce_);
}

void Relays::wait_public_address(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Checked once, without waiting for the flag to change, so callers should first wait for the
  // link to be ready. Without a reflector no answer will come and waiting would waste the whole
  // limit.
  if (!reflector_named_) return;
  public_known_cv_.wait_for(lock, limit, [&] { return public_known_; });
}

void Relays::raw_received(const quic::SocketAddress&, std::string_view datagram) {
  // The reflector's answer: our probe, then the address it saw. A punch needs no answer.
  const std::string expected = std::string(kStunMagic) + probe_nonce_;
  // Accepts just what echoes our own nonce, so punches and answers meant for another node fall out
  // here.
  if (!datagram.starts_with(expected)) return;
  auto seen = quic::parse_socket_address(datagram.substr(expected.size()));
  if (!seen) return;
  // Handed to the endpoint before the flag is set, so a woken waiter finds the address already
  // there.
  if (auto endpoint = endpoint_.lock()) endpoint->set_public_address(*seen);
  {
    std::lock_guard lock(mutex_);
    public_known_ = true;
  }
  public_known_cv_.notify_all();
}

void Relays::punch_requested(const quic::NodeKey& peer, const std::vector<std::string>& addrs) {
  auto endpoint = endpoint_.lock();
  if (!endpoint) return;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::erase_if(punches_, [&](auto at) { return now - at > std::chrono::minutes(1); });
    // A sliding minute: with 30 entries younger than that, the next request is ignored. Refused
    // requests are not recorded, so they do not prolong the block. At eight addresses and three
    // datagrams each, a request sends at most 24, or 720 a minute.
    if (punches_.size() >= kPunchesPerMinute) return;
    punches_.push_back(now);
  }
  const std::string datagram = std::string(kPunchMagic) + key_bytes(endpoint->node_key());
  std::string listed;
  for (const auto& text : addrs) listed += (listed.empty() ? "" : ", ") + text;
  util::logf("MESH", "NAT geöffnet für {}: {}", quic::node_key_hex(peer).substr(0, 12), listed);
  for (const auto& text : addrs) {
    auto address = quic::parse_socket_address(text);
    // An unreadable address is skipped and the others are still tried.
    if (!address) continue;
    // A few at once: one lost on the way leaves the NAT shut.
    for (int i = 0; i < 3; ++i) endpoint->send_raw(*address, datagram);
  }
}

}  // namespace velk::mesh
