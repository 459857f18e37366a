#pragma once
// The sandbox browser's DevTools endpoint (127.0.0.1:19223 inside the sandbox): plain HTTP for the
// target list and the liveness probe, and one websocket per evaluation of a page script. On the
// program's own machine (local mode) the browser has no port: its DevTools pipe reaches the
// program through the sandbox user's private socket (the relay of the browser's starter), and
// the same questions go as pipe messages.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/state.hpp"

namespace velk::desktop {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Where the sandbox user's DevTools relay listens on the program's own machine (local mode).
inline constexpr const char* kDevtoolsSocket = "/home/velk/.velk-devtools/socket";

// The connector of the desktop's options, or the relay into the sandbox.
DevtoolsConnect devtools_connector(const DesktopState& desktop);
// kDevtoolsSocket when the desktop's browser is reached through its pipe (local mode, unless the
// options point the endpoint elsewhere); none for the HTTP endpoint.
std::optional<std::string> devtools_socket(const DesktopState& desktop);
// Through the relay's socket: "/json/version" and "/json/list" answered in the endpoint's shape
// (each target with the ws:// address that names it), and one Runtime.evaluate in the target that
// `ws_url` names, through a session of its own.
std::expected<HttpAnswer, std::string> pipe_get(const std::string& socket, std::string_view path,
                                                std::chrono::milliseconds limit);
std::expected<nlohmann::json, std::string> pipe_evaluate(const std::string& socket, std::string_view ws_url,
                                                         std::string_view expression, std::chrono::milliseconds limit);
// The relay into the sandbox's network: socat inside the sandbox, its pipes pumped to one end of a
// socket pair; the other end is the conduit's.
std::expected<std::unique_ptr<Conduit>, std::string> sandbox_relay(int port);
// A plain TCP connection to 127.0.0.1:port of this machine.
std::expected<std::unique_ptr<Conduit>, std::string> loopback_connect(int port);

// GET `path` ("/json/version", "/json/list") on the desktop's endpoint, or its answer through the pipe.
std::expected<HttpAnswer, std::string> devtools_get(const DesktopState& desktop, std::string_view path,
                                                    std::chrono::milliseconds limit);
// GET `path` on the endpoint within `limit`.
std::expected<HttpAnswer, std::string> devtools_get(const DevtoolsConnect& connect, int port, std::string_view path,
                                                    std::chrono::milliseconds limit);

// One Runtime.evaluate (returnByValue, awaitPromise) over a fresh websocket to `ws_url`; the value,
// null when there is none, or the error text in the user's language.
std::expected<nlohmann::json, std::string> cdp_evaluate(const DevtoolsConnect& connect, std::string_view ws_url,
                                                        std::string_view expression, std::chrono::milliseconds limit);
std::expected<nlohmann::json, std::string> cdp_evaluate(const DesktopState& desktop, std::string_view ws_url,
                                                        std::string_view expression, std::chrono::seconds limit);

// "/json/version" answers 2xx within 800 ms.
bool cdp_alive(const DesktopState& desktop);

// "ws://host:port/path" → (port, "/path"); none when it is not such an address.
struct WsAddress {
  std::string host;
  int port = 0;
  std::string target;
};
std::optional<WsAddress> parse_ws_url(std::string_view url);

}  // namespace velk::desktop
