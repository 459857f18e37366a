#include "cloud_link/relay.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cloud_link/remote.hpp"
#include "helpers/text.hpp"
#include "net/websocket.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"

namespace velk::cloud_link {
namespace {

namespace asio = boost::asio;
using Conn = std::shared_ptr<net::WsConnection>;

using util::replace_all;


// Connects on `ioc`, waiting at most for the connection's own limit or the stop.
std::expected<Conn, std::string> connect_now(asio::io_context& ioc, const net::WsRequest& request, std::stop_token stop) {
  std::optional<std::expected<Conn, std::string>> result;
  net::WsConnection::connect(ioc, request, [&](auto r) { result = std::move(r); });
  while (!result && !stop.stop_requested()) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(50));
  }
  if (!result) return std::unexpected(std::string("stopped"));
  return *result;
}

// One direction of a view. At most kRelayWindowMessages messages or kRelayWindowBytes bytes read
// from `from` wait unwritten on `to`; beyond that the direction stops reading until `to` has taken
// them, so a slow side slows the other down through its own connection instead of filling memory.
struct Direction {
  Conn from, to;
  std::shared_ptr<bool> ended;
  std::size_t queued_messages = 0;
  std::size_t queued_bytes = 0;
  bool reading = false;
};

// Passes every message from `from` to `to` until `from` ends or a write fails; then `ended` is set.
// Everything runs on the view's one thread.
void pump(const std::shared_ptr<Direction>& d) {
  if (*d->ended || d->reading) return;
  if (d->queued_messages >= kRelayWindowMessages || d->queued_bytes >= kRelayWindowBytes) return;  // on_sent resumes
  d->reading = true;
  d->from->read([d](std::expected<net::WsMessage, std::string> got) {
    d->reading = false;
    if (*d->ended) return;
    if (!got) {
      *d->ended = true;
      return;
    }
    const std::size_t size = got->data.size();
    ++d->queued_messages;
    d->queued_bytes += size;
    d->to->send(std::move(*got), [d, size](std::string error) {
      --d->queued_messages;
      d->queued_bytes -= size;
      if (!error.empty()) {
        *d->ended = true;
        return;
      }
      pump(d);
    });
    pump(d);
  });
}

// The relay of one view: "" when it ran and ended, else why it failed before relaying.
std::string run_view(CloudLink& link, const std::string& view_id, std::stop_token stop) {
  auto access = url_and_token(link);
  if (!access) return "no token";
  if (!link.services.desktop_bridge_url) return "Not available yet: desktop stream.";
  asio::io_context ioc;
  net::WsRequest local;
  local.subprotocol = "binary";
  local.connect_limit = link.timing.ws_connect;
  std::expected<Conn, std::string> desktop = std::unexpected(std::string());
  for (int attempt = 0; attempt < link.timing.desktop_attempts; ++attempt) {
    if (attempt > 0) {
      Cancel never;
      if (!never.sleep_for(link.timing.desktop_retry, stop)) return "stopped";
    }
    local.url = link.services.desktop_bridge_url();
    desktop = connect_now(ioc, local, stop);
    if (desktop) break;
  }
  if (!desktop) return desktop.error();

  // The bearer token never travels in the clear: wss, or ws to this computer only.
  if (!secure_base(access->base)) return "not https: " + access->base;
  net::WsRequest remote;
  remote.url = view_url(access->base, view_id);
  remote.headers = {{"authorization", "Bearer " + access->token}};
  remote.connect_limit = link.timing.ws_connect;
  if (!net::parse_ws_url(remote.url)) return "invalid websocket address";
  if (!net::header_value_ok(remote.headers[0].value)) return "token";
  auto cloud = connect_now(ioc, remote, stop);
  if (!cloud) {
    (*desktop)->drop();
    return cloud.error();
  }
  auto ended = std::make_shared<bool>(false);
  pump(std::make_shared<Direction>(Direction{*desktop, *cloud, ended}));
  pump(std::make_shared<Direction>(Direction{*cloud, *desktop, ended}));
  while (!*ended && !stop.stop_requested()) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(100));
  }
  (*desktop)->drop();
  (*cloud)->drop();
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(100));
  return {};
}

}  // namespace

std::string view_url(std::string_view base, std::string_view view_id) {
  std::string b = replace_all(std::string(base), "https://", "wss://");
  b = replace_all(std::move(b), "http://", "ws://");
  return b + "/api/pc/vnc/" + helpers::percent_encode(view_id);
}

void desktop_stream(const std::shared_ptr<CloudLink>& link, const std::string& view_id, std::stop_token stop) {
  // The view's own stop, which signing out pulls (end_signed_in_channels), joined to the caller's.
  std::stop_source own;
  std::stop_callback outer(stop, [&own] { own.request_stop(); });
  std::uint64_t id = 0;
  {
    std::lock_guard lock(link->views_lock);
    id = ++link->next_view;
    link->views.emplace(id, own);
  }
  struct Unregister {
    CloudLink& link;
    std::uint64_t id;
    ~Unregister() {
      std::lock_guard lock(link.views_lock);
      link.views.erase(id);
    }
  } unregister{*link, id};
  if (confirm_on_pc(*link, "desktop", "") != Yes::given || own.stop_requested()) return;
  if (link->services.ensure_desktop) {
    if (auto started = link->services.ensure_desktop(); !started) util::logf("CLOUD", "Desktop starten: {}", started.error());
  }
  link->remote_viewers.fetch_add(1);
  link->last_remote_view.store(unix_now());
  const std::string error = run_view(*link, view_id, own.get_token());
  link->remote_viewers.fetch_sub(1);
  link->last_remote_view.store(unix_now());
  if (error.empty() || own.stop_requested()) return;
  util::logf("CLOUD", "Desktop-Stream: {}", error);
  if (link->services.check_desktop_health) link->services.check_desktop_health();
}

}  // namespace velk::cloud_link
