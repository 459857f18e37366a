#pragma once
// The window's bridge: one loopback HTTP server (127.0.0.1, random port, random per-run token) that
// serves the embedded front end, the commands (POST /invoke/<name>), the events (GET /events, a
// Server-Sent Events stream) and quitting (POST /quit). Only our own window gets through: every
// request must carry the token (query -> cookie, or X-Velk-Token), the Host must be
// 127.0.0.1:<port> and an Origin, when sent, http://127.0.0.1:<port>; anything else gets 403.
// These checks, the body's length (411 without one, unless a command's body comes in chunks; 413
// above the command's own limit, core::body_limit, which chunked bodies are held to as they
// arrive) and its type (415 unless JSON or, for byte bodies, application/octet-stream) all happen
// before the body is read; bodies are parsed with the strict JSON layer (duplicate keys and nesting
// past 128 levels refused) into one value, handed on without copies.
//
// Use from the shell:
//   core::AppState state;  core::Dispatcher dispatcher(state);
//   core::register_builtin_commands(dispatcher);   // + each module's register_commands(dispatcher)
//   bridge::Bridge bridge(dispatcher, {.on_quit = [] { gui::request_quit(); }});
//   if (auto started = bridge.start(); !started) { log(started.error()); return 1; }
//   open_window(bridge.address());   // "http://127.0.0.1:<port>/?token=<token>"
//   ...  bridge.stop();              // at exit; also clears the event sink
// Events: any module calls events::emit(name, payload); the bridge installed the sink, so every
// connected page receives them (events from before start() are queued and delivered).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "appconfig/assets.hpp"
#include "core/dispatcher.hpp"

namespace velk::bridge {

// A shell facility command the window's grants allow ("plugin:window|close", ...): the shell
// answers it. `key` is the full command key, `args` the JSON object the page sent.
using FacilityHandler = std::function<core::Answer(const std::string& key, const core::Value& args)>;

struct BridgeOptions {
  // Called once, on a thread of its own, after POST /quit has been answered.
  std::function<void()> on_quit;
  // Asked before POST /quit goes on: true holds it (answered {"held": true}; a later POST /quit is
  // asked again), as when the window first names unsaved work.
  std::function<bool()> hold_quit;
  // Answers the granted facility commands; without it they answer "not available yet".
  FacilityHandler facility;
  // The comment line that keeps an idle event stream open.
  std::chrono::milliseconds ping_interval{15000};
  // Events kept while no page is connected (delivered to the next page that connects).
  std::size_t backlog_limit = 1000;
  // Events queued for one slow page before it is dropped.
  std::size_t client_queue_limit = 10000;
  // Connections served at once (each open event stream holds one).
  int threads = 256;
  // How long one request's head and body may take to arrive; a slower peer is cut off.
  std::chrono::milliseconds arrival_limit{10000};
  // The largest request body of any route: each command is held to its own limit within it (the
  // largest, a 64 MiB archive's upload, is its base64 inside JSON).
  std::size_t max_body = 96u << 20;
  // The table served to the window; the program's embedded front end unless a test gives another.
  appconfig::AssetData assets = appconfig::embedded_front_end();
  // Installs the bridge as the event sink on start (and clears it on stop).
  bool install_event_sink = true;
  // The desktop's viewer port: the only source of frames the page's policy admits.
  int viewer_port = 16080;
};

class Bridge {
 public:
  Bridge(core::Dispatcher& dispatcher, BridgeOptions options = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds 127.0.0.1 on a free port, makes the token and starts serving.
  std::expected<void, std::string> start();
  // Stops serving, ends the event streams and removes the event sink. Idempotent.
  void stop();

  // "http://127.0.0.1:<port>/?token=<token>": the page the window opens.
  std::string address() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  int port() const;
  const std::string& token() const;

  // Whether a page holds the event stream open right now; the answer stays callable (false) after
  // the bridge is gone.
  std::function<bool()> page_connected() const;

  // Sends one event to every connected page (the event sink calls this).
  void publish(const std::string& name, const nlohmann::json& payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 32 bytes from the operating system's random source, as 64 hex digits.
std::expected<std::string, std::string> make_token();

}  // namespace velk::bridge
