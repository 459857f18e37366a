#include "bridge/bridge.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "appconfig/app_config.hpp"
#include "appconfig/permissions.hpp"
#include "events/events.hpp"
#include "json/json.hpp"
#include "json/sorted_writer.hpp"
#include "net/http_server.hpp"
#include "util/log.hpp"
#include "util/service_thread.hpp"
#include "platform/random_token.hpp"

namespace velk::bridge {
namespace {

constexpr std::string_view kCookieName = "velk_token";

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of one cookie in a Cookie header ("a=1; velk_token=…").
std::string cookie_value(const std::string& header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view part = rest.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

std::string dump(const core::Value& v) { return v.dump(-1, ' ', false, core::Value::error_handler_t::replace); }

std::string error_body(std::string_view text) {
  return dump(core::Value{{"error", std::string(text)}});
}

struct Client {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

}  // namespace

struct Bridge::Impl {
  Impl(core::Dispatcher& d, BridgeOptions o)
      : dispatcher(d),
        options(std::move(o)),
        assets(options.assets),
        server(net::ServerLimits{options.arrival_limit, static_cast<std::size_t>(std::max(options.threads, 1))}) {}

  core::Dispatcher& dispatcher;
  BridgeOptions options;
  appconfig::AssetTable assets;
  net::LoopbackServer server;
  std::thread thread;
  int port = 0;
  std::string token;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"
  bool running = false;
  std::atomic<bool> stopping{false};
  std::atomic<bool> quit_requested{false};

  std::mutex clients_mutex;
  std::vector<std::shared_ptr<Client>> clients;
  std::deque<std::string> backlog;
  // Pages with an open event stream; shared, so a reader may outlive the bridge.
  std::shared_ptr<std::atomic<std::size_t>> pages = std::make_shared<std::atomic<std::size_t>>(0);

  void publish(const std::string& name, const nlohmann::json& payload) {
    core::Value message = core::Value::object();
    message["event"] = name;
    message["payload"] = core::Value(payload);
    std::string frame = "data: " + dump(message) + "\n\n";
    std::lock_guard lock(clients_mutex);
    if (clients.empty()) {
      if (backlog.size() >= options.backlog_limit && !backlog.empty()) backlog.pop_front();
      if (options.backlog_limit > 0) backlog.push_back(std::move(frame));
      return;
    }
    for (const auto& c : clients) {
      std::lock_guard client_lock(c->mutex);
      if (c->queue.size() >= options.client_queue_limit) {
        // A page that does not read its stream is cut off; it reconnects and carries on.
        c->closed = true;
      } else {
        c->queue.push_back(frame);
      }
      c->cv.notify_one();
    }
  }

  // True when the request carries the token; a correct query token also sets the cookie.
  bool authorised(const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("token") && same_secret(req.get_param_value("token"), token)) {
      res.set_header("Set-Cookie", std::string(kCookieName) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
      return true;
    }
    return token_in_headers(req);
  }
  bool token_in_headers(const httplib::Request& req) const {
    if (req.has_header("X-Velk-Token") && same_secret(req.get_header_value("X-Velk-Token"), token)) return true;
    return req.has_header("Cookie") && same_secret(cookie_value(req.get_header_value("Cookie"), kCookieName), token);
  }
  // On the head alone, before a worker takes the request: our own window's request. Others get
  // only a small share of the server's threads and never have a body read ahead for them.
  bool from_window(const httplib::Request& req) const {
    if (req.get_header_value("Host") != host) return false;
    if (req.has_param("token") && same_secret(req.get_param_value("token"), token)) return true;
    return token_in_headers(req);
  }

  // Runs before every route: only our own window's requests get through.
  bool admitted(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Security-Policy", appconfig::content_security_policy(options.viewer_port));
    res.set_header("X-Content-Type-Options", "nosniff");
    // The page address carries the token: never hand it on as a referrer (the desktop frame).
    res.set_header("Referrer-Policy", "no-referrer");
    const bool host_ok = req.get_header_value("Host") == host;
    const bool origin_ok = !req.has_header("Origin") || req.get_header_value("Origin") == origin;
    if (!host_ok || !origin_ok || !authorised(req, res)) return refuse(res, 403, "forbidden");
    if (req.method == "POST") return body_acceptable(req, res);
    return true;
  }

  // Runs before the body is read: a refused request's body is never read, and its connection
  // closes after the answer, so the unread bytes are not taken for the next request.
  static bool refuse(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(error_body(text), "application/json");
    net::LoopbackServer::close_after_answer();
    return false;
  }

  // The most a request to `path` may carry: a command's own limit (within max_body), 64 KiB elsewhere.
  std::size_t body_limit(const std::string& path) const {
    std::size_t limit = core::kSmallBody;
    if (path.starts_with("/invoke/")) {
      if (auto index = core::find_command(std::string_view(path).substr(8)))
        limit = core::body_limit(core::command_table()[*index]);
    }
    return std::min(limit, options.max_body);
  }

  bool body_acceptable(const httplib::Request& req, httplib::Response& res) {
    const bool invoke = req.path.starts_with("/invoke/");
    // Only commands read their body in chunks (held to their limit as it comes); the framing check
    // has refused a length beside a chunked body.
    if (!req.has_header("Content-Length")) {
      if (invoke && req.has_header("Transfer-Encoding")) return kind_acceptable(req, res);
      return refuse(res, 411, "length_required");
    }
    const std::string length_text = req.get_header_value("Content-Length");
    std::size_t length = 0;
    for (char c : length_text) {
      if (c < '0' || c > '9' || length > (std::size_t(1) << 50)) return refuse(res, 400, "bad_content_length");
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length_text.empty()) return refuse(res, 400, "bad_content_length");
    if (length > body_limit(req.path)) return refuse(res, 413, "payload_too_large");
    if (length > 0 && invoke) return kind_acceptable(req, res);
    return true;
  }

  bool kind_acceptable(const httplib::Request& req, httplib::Response& res) {
    if (body_kind(req) == BodyKind::other) return refuse(res, 415, "unsupported_media_type");
    return true;
  }

  enum class BodyKind { json, bytes, other };

  // application/json or application/octet-stream, letter case and parameters aside.
  static BodyKind body_kind(const httplib::Request& req) {
    std::string type = req.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
    for (auto& c : type) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (type == "application/json") return BodyKind::json;
    if (type == "application/octet-stream") return BodyKind::bytes;
    return BodyKind::other;
  }

  // `shared`: the answer's shared text (core::shared_text_of), taken while its resolver ran.
  static void answer(httplib::Response& res, core::Answer a, core::SharedText shared = nullptr) {
    if (shared) {
      // A text someone keeps (the chat list) goes out from that one buffer, in pieces.
      res.status = 200;
      res.set_content_provider(shared->size(), "application/json",
                               [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(shared->data() + offset, std::min<std::size_t>(length, 1u << 20));
                               });
    } else if (a && core::json_text_of(*a)) {
      // Text the command made already (a list of stored files) goes out from its own buffer, in
      // pieces: neither written again nor copied whole.
      res.status = 200;
      auto held = std::make_shared<const core::Value>(std::move(*a));
      const std::size_t size = core::json_text_of(*held)->size();
      res.set_content_provider(size, "application/json",
                               [held](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::string_view text = *core::json_text_of(*held);
                                 return sink.write(text.data() + offset, std::min<std::size_t>(length, 1u << 20));
                               });
    } else if (a) {
      res.status = 200;
      res.set_content(dump(*a), "application/json");
    } else {
      res.status = 422;
      res.set_content(error_body(a.error()), "application/json");
    }
  }

  void invoke(const std::string& name, std::string body, const httplib::Request& req, httplib::Response& res) {
    core::Payload payload;
    if (body_kind(req) == BodyKind::bytes) {
      payload.bytes = true;
      payload.value = core::Value();
    } else if (!body.empty()) {
      if (auto key = text_argument(name)) {
        if (auto refused = split_text_argument(body, *key, payload); !refused.empty()) {
          res.status = 400;
          res.set_content(error_body("the request body is not JSON: " + refused), "application/json");
          return;
        }
        return dispatch(name, std::move(payload), res);
      }
      // Strict: nesting past 128 levels and duplicate keys are refused, so every later walk over
      // the arguments is bounded. The text goes once it is parsed: an upload is held once as
      // text and once as its value, never more.
      auto parsed = json::parse_ordered(body);
      std::string().swap(body);
      if (!parsed) {
        res.status = 400;
        res.set_content(error_body("the request body is not JSON: " + parsed.error()), "application/json");
        return;
      }
      payload.value = std::move(*parsed);
    }
    dispatch(name, std::move(payload), res);
  }

  // The command's argument that it takes as JSON text (core::ArgType::json_text), if any.
  static std::optional<std::string_view> text_argument(const std::string& name) {
    auto index = core::find_command(name);
    if (!index) return std::nullopt;
    for (const auto& arg : core::command_table()[*index].args)
      if (arg.type == core::ArgType::json_text) return arg.key;
    return std::nullopt;
  }

  // A body whose argument `key` is kept as text: the body is checked as strictly as any other
  // (without building it), the argument's text is cut out of it in place, so the body's own buffer
  // becomes the argument and nothing of its size is copied, and the few other members are parsed.
  // Answers why the body is not JSON, or "" once the payload is filled.
  static std::string split_text_argument(std::string& body, std::string_view key, core::Payload& payload) {
    if (auto checked = json::check_text(body); !checked) return checked.error();
    auto span = json::top_level_member(body, key);
    if (!span) {
      auto parsed = json::parse_ordered(body);
      if (!parsed) return parsed.error();
      payload.value = std::move(*parsed);
      return {};
    }
    std::string rest = body.substr(0, span->first) + "null" + body.substr(span->second);
    body.erase(span->second);
    body.erase(0, span->first);
    auto parsed = json::parse_ordered(rest);
    if (!parsed) return parsed.error();
    payload.value = std::move(*parsed);
    payload.texts.emplace_back(std::string(key), std::move(body));
    return {};
  }

  void dispatch(const std::string& name, core::Payload payload, httplib::Response& res) {
    if (appconfig::is_facility_key(name)) return facility(name, payload, res);

    struct Reply {
      core::Answer answer;
      core::SharedText shared;
    };
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    const bool handled = dispatcher.invoke(name, std::move(payload), [promise](core::Answer a) {
      // A shared text is reachable only while this runs.
      core::SharedText shared = a ? core::shared_text_of(*a) : nullptr;
      promise->set_value(Reply{std::move(a), std::move(shared)});
    });
    if (!handled) return answer(res, std::unexpected(core::not_found_text(name)));
    auto got = future.get();
    answer(res, std::move(got.answer), std::move(got.shared));
  }

  // Shell facility commands: only what the main window's grants allow, answered by the shell.
  void facility(const std::string& key, const core::Payload& payload, httplib::Response& res) {
    if (!appconfig::may_call(key, appconfig::kMainWindow.label, true)) {
      return answer(res, std::unexpected("Command " + key + " not allowed by ACL"));
    }
    if (key == "plugin:opener|open_url") {
      const auto& v = payload.value;
      std::string url = v.is_object() && v.contains("url") && v["url"].is_string() ? v["url"].get<std::string>() : "";
      if (!appconfig::opener_url_allowed(url)) {
        return answer(res, std::unexpected("Not allowed to open url " + url));
      }
    }
    if (!options.facility) return answer(res, std::unexpected(core::not_built_text(key)));
    core::Answer a;
    try {
      a = options.facility(key, payload.value);
    } catch (const std::exception& e) {
      a = std::unexpected(std::string(e.what()));
    }
    answer(res, a);
  }

  void quit(httplib::Response& res) {
    res.status = 200;
    if (!quit_requested.load() && options.hold_quit && options.hold_quit()) {
      res.set_content("{\"held\":true}", "application/json");
      return;
    }
    res.set_content("null", "application/json");
    if (quit_requested.exchange(true)) return;
    if (options.on_quit) {
      // After the answer has gone out; the exit steps may stop this very server.
      util::start_service_thread("quit", [cb = options.on_quit] { cb(); }).detach();
    }
  }

  void events_stream(httplib::Response& res) {
    auto client = std::make_shared<Client>();
    {
      std::lock_guard lock(clients_mutex);
      // Events from while no page was connected go to the page that connects now.
      client->queue.assign(std::make_move_iterator(backlog.begin()), std::make_move_iterator(backlog.end()));
      backlog.clear();
      clients.push_back(client);
      pages->fetch_add(1);
    }
    res.set_header("Cache-Control", "no-cache");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client, first](size_t, httplib::DataSink& sink) {
          std::string out;
          if (*first) {
            *first = false;
            out = ": connected\n\n";
          }
          {
            std::unique_lock lock(client->mutex);
            if (out.empty()) {
              client->cv.wait_for(lock, options.ping_interval,
                                  [&] { return !client->queue.empty() || client->closed || stopping.load(); });
            }
            if (client->closed || stopping.load()) return false;
            while (!client->queue.empty()) {
              out += client->queue.front();
              client->queue.pop_front();
            }
          }
          if (out.empty()) out = ": ping\n\n";
          return sink.write(out.data(), out.size());
        },
        [this, client](bool) {
          std::lock_guard lock(clients_mutex);
          if (std::erase(clients, client) > 0) pages->fetch_sub(1);
        });
  }

  void serve_asset(const std::string& path, httplib::Response& res) {
    auto asset = assets.serve(path);
    if (!asset) {
      res.status = 404;
      res.set_content(error_body("not found"), "application/json");
      return;
    }
    res.headers.erase("Content-Security-Policy");  // the page's own policy carries its script hashes
    res.set_header("Content-Security-Policy", assets.policy_for(*asset, options.viewer_port));
    if (asset->html) res.set_header("Cache-Control", "no-store");
    res.status = 200;
    res.set_content(std::move(asset->body), asset->content_type);
  }
};

std::expected<std::string, std::string> make_token() { return platform::random_hex_token(); }

Bridge::Bridge(core::Dispatcher& dispatcher, BridgeOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, std::move(options))) {}

Bridge::~Bridge() { stop(); }

std::expected<void, std::string> Bridge::start() {
  auto& s = *impl_;
  if (s.running) return {};
  auto token = make_token();
  if (!token) return std::unexpected(token.error());
  s.token = std::move(*token);
  s.server.set_keep_alive_timeout(1);
  // The largest body any route takes (the commands' limits are checked as their bodies arrive).
  s.server.set_payload_max_length(s.options.max_body);
  s.server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    return s.admitted(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                : httplib::Server::HandlerResponse::Handled;
  });
  s.server.set_trust_test([&s](const httplib::Request& req) { return s.from_window(req); });
  s.server.PostBody(
      "/invoke/.+", [&s](const httplib::Request& req) { return s.body_limit(req.path); },
      [](httplib::Response& res, int status) {
        Impl::refuse(res, status, status == 413 ? "payload_too_large" : "bad_request");
      },
      [&s](const httplib::Request& req, std::string body, httplib::Response& res) {
        s.invoke(req.path.substr(8), std::move(body), req, res);
      });
  s.server.Post("/quit", [&s](const httplib::Request&, httplib::Response& res) { s.quit(res); });
  s.server.Get("/events", [&s](const httplib::Request&, httplib::Response& res) { s.events_stream(res); });
  s.server.Get(".*", [&s](const httplib::Request& req, httplib::Response& res) { s.serve_asset(req.path, res); });
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) return std::unexpected(std::string("the bridge could not bind 127.0.0.1"));
  s.host = "127.0.0.1:" + std::to_string(s.port);
  s.origin = "http://" + s.host;
  s.stopping = false;
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  s.running = true;
  if (s.options.install_event_sink) {
    events::set_sink([this](const std::string& name, const nlohmann::json& payload) { publish(name, payload); });
  }
  util::logf("BRIDGE", "bedient {} (nur für das Fenster)", s.origin);
  return {};
}

void Bridge::stop() {
  auto& s = *impl_;
  if (!s.running) return;
  s.running = false;
  if (s.options.install_event_sink) events::clear_sink();
  s.stopping = true;
  {
    std::lock_guard lock(s.clients_mutex);
    for (const auto& c : s.clients) {
      std::lock_guard client_lock(c->mutex);
      c->cv.notify_all();
    }
  }
  s.server.stop();
  if (s.thread.joinable()) s.thread.join();
  s.pages->store(0);
}

std::string Bridge::address() const { return impl_->origin + "/?token=" + impl_->token; }
std::string Bridge::origin() const { return impl_->origin; }
int Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->token; }

std::function<bool()> Bridge::page_connected() const {
  return [pages = impl_->pages] { return pages->load() > 0; };
}

void Bridge::publish(const std::string& name, const nlohmann::json& payload) { impl_->publish(name, payload); }

}  // namespace velk::bridge
