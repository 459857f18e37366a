#include "desktop/devtools.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "desktop/scripts.hpp"
#include "desktop/words.hpp"
#include "i18n/i18n.hpp"
#include "i18n/system_error.hpp"
#include "runtime/child_process.hpp"
#include "runtime/container.hpp"
#include "runtime/runtime.hpp"
#include "util/service_thread.hpp"

namespace velk::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Socket = asio::generic::stream_protocol::socket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// An error of the connection in the user's words where the system gave an errno; a protocol's own
// error (Beast, asio's misc) keeps its library's words.
std::string reason(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return i18n::system_error(ec.value());
  }
  return ec.message();
}

std::expected<Socket, std::string> adopt(asio::io_context& ioc, const Conduit& conduit) {
  int fd = ::fcntl(conduit.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(i18n::system_error(errno));
  int domain = AF_UNIX;
  socklen_t len = sizeof domain;
  ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
  Socket s(ioc);
  error_code ec;
  s.assign(asio::generic::stream_protocol(domain, domain == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(reason(ec));
  }
  return s;
}

// Copies bytes from one descriptor to another until either side ends.
void pump(int from, int to, bool to_socket) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    bool ok = true;
    if (to_socket) {
      while (!chunk.empty()) {
        ssize_t w = ::send(to, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        chunk.remove_prefix(static_cast<std::size_t>(w));
      }
    } else {
      ok = write_fully(to, chunk);
    }
    if (!ok) break;
  }
}

std::string conn_failed(std::string_view why) {
  return i18n::fill(tr("CDP connection failed: {0}", "CDP-Verbindung fehlgeschlagen: {0}",
                       "Falló la conexión CDP: {0}"), {why});
}

std::string timed_out_text() {
  return std::string(tr("Browser query timed out.", "Zeitüberschreitung bei der Browser-Abfrage.",
                        "La consulta al navegador tardó demasiado."));
}
std::string closed_text() {
  return std::string(tr("CDP connection closed unexpectedly.", "CDP-Verbindung unerwartet geschlossen.",
                        "La conexión CDP se cerró de forma inesperada."));
}

// The value of a Runtime.evaluate answer's result, null when there is none, or the page's error.
std::expected<nlohmann::json, std::string> evaluation_value(const nlohmann::json& r) {
  if (r.is_object() && r.contains("exceptionDetails")) {
    const auto& d = r["exceptionDetails"];
    std::string why = d.is_object() && d.contains("text") && d["text"].is_string() ? d["text"].get<std::string>()
                                                                                  : std::string(tr("unknown", "unbekannt", "desconocido"));
    return std::unexpected(i18n::fill(tr("JS error: {0}", "JS-Fehler: {0}", "Error de JS: {0}"), {why}));
  }
  if (r.is_object() && r.contains("result") && r["result"].is_object() && r["result"].contains("value")) {
    return r["result"]["value"];
  }
  return nlohmann::json();
}

// One connection to the DevTools relay's socket: JSON messages ended by a NUL each way. Other
// connections of this program share the browser's answers, so ids are unique in the process and
// answers are matched by id.
class PipeSession {
 public:
  static std::expected<PipeSession, std::string> open(const std::string& path) {
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) return std::unexpected(i18n::system_error(ENAMETOOLONG));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(i18n::system_error(errno));
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::string why = i18n::system_error(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    return PipeSession(fd);
  }
  PipeSession(PipeSession&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}
  PipeSession& operator=(PipeSession&&) = delete;
  ~PipeSession() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one command and waits for its answer's result; the browser's error message otherwise.
  std::expected<nlohmann::json, std::string> call(std::string_view method, nlohmann::json params,
                                                  const std::string& session, Clock::time_point deadline) {
    const std::int64_t id = send(method, std::move(params), session);
    if (id < 0) return std::unexpected(closed_text());
    for (;;) {
      auto message = next(deadline);
      if (!message) return std::unexpected(message.error());
      const auto& m = *message;
      if (!m.is_object() || !m.contains("id") || !m["id"].is_number_integer() || m["id"].get<std::int64_t>() != id) continue;
      if (m.contains("error")) {
        const auto& e = m["error"];
        return std::unexpected(e.is_object() && e.contains("message") && e["message"].is_string()
                                   ? e["message"].get<std::string>()
                                   : e.dump());
      }
      return m.value("result", nlohmann::json::object());
    }
  }
  // Sends one command without waiting for its answer.
  void tell(std::string_view method, nlohmann::json params, const std::string& session) {
    (void)send(method, std::move(params), session);
  }

 private:
  explicit PipeSession(int fd) : fd_(fd) {}

  static std::int64_t fresh_id() {
    static std::atomic<std::int64_t> next{static_cast<std::int64_t>(std::random_device{}() & 0x3fffffff) + 1};
    return next++;
  }

  std::int64_t send(std::string_view method, nlohmann::json params, const std::string& session) {
    const std::int64_t id = fresh_id();
    nlohmann::json m = {{"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
    if (!session.empty()) m["sessionId"] = session;
    std::string text = m.dump();
    text.push_back('\0');
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t w = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return -1;
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    return id;
  }

  std::expected<nlohmann::json, std::string> next(Clock::time_point deadline) {
    for (;;) {
      auto end = buffer_.find('\0');
      if (end != std::string::npos) {
        auto message = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (!message.is_discarded()) return message;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(timed_out_text());
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(closed_text());
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace

std::expected<HttpAnswer, std::string> pipe_get(const std::string& socket, std::string_view path,
                                                std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto session = PipeSession::open(socket);
  if (!session) return std::unexpected(session.error());
  if (path == "/json/version") {
    auto v = session->call("Browser.getVersion", nlohmann::json::object(), "", deadline);
    if (!v) return std::unexpected(v.error());
    nlohmann::json body = {{"Browser", v->value("product", "")},
                           {"Protocol-Version", v->value("protocolVersion", "")},
                           {"User-Agent", v->value("userAgent", "")}};
    return HttpAnswer{200, body.dump()};
  }
  if (path == "/json/list") {
    auto got = session->call("Target.getTargets", nlohmann::json::object(), "", deadline);
    if (!got) return std::unexpected(got.error());
    nlohmann::json list = nlohmann::json::array();
    const auto infos = got->value("targetInfos", nlohmann::json::array());
    for (const auto& t : infos) {
      if (!t.is_object() || !t.contains("targetId") || !t["targetId"].is_string()) continue;
      const std::string id = t["targetId"].get<std::string>();
      list.push_back({{"id", id},
                      {"type", t.value("type", "")},
                      {"title", t.value("title", "")},
                      {"url", t.value("url", "")},
                      {"webSocketDebuggerUrl", fmt::format("ws://127.0.0.1:{}/devtools/page/{}", kDevtoolsPort, id)}});
    }
    return HttpAnswer{200, list.dump()};
  }
  return HttpAnswer{404, ""};
}

std::expected<nlohmann::json, std::string> pipe_evaluate(const std::string& socket, std::string_view ws_url,
                                                         std::string_view expression, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto addr = parse_ws_url(ws_url);
  if (!addr) return std::unexpected(conn_failed("not a ws:// address"));
  const auto slash = addr->target.rfind('/');
  const std::string target = addr->target.substr(slash + 1);
  if (target.empty()) return std::unexpected(conn_failed("no target"));
  auto session = PipeSession::open(socket);
  if (!session) return std::unexpected(conn_failed(session.error()));
  auto attached = session->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "", deadline);
  if (!attached) return std::unexpected(attached.error() == timed_out_text() || attached.error() == closed_text()
                                            ? attached.error()
                                            : conn_failed(attached.error()));
  const std::string id = attached->value("sessionId", "");
  if (id.empty()) return std::unexpected(conn_failed("no session"));
  auto r = session->call("Runtime.evaluate",
                         {{"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}}, id,
                         deadline);
  session->tell("Target.detachFromTarget", {{"sessionId", id}}, "");
  if (!r) return std::unexpected(r.error());
  return evaluation_value(*r);
}

std::expected<std::unique_ptr<Conduit>, std::string> loopback_connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::unexpected(i18n::system_error(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string why = i18n::system_error(errno);
    ::close(s);
    return std::unexpected(why);
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<Conduit>(s, std::function<void()>());
}

std::expected<std::unique_ptr<Conduit>, std::string> sandbox_relay(int port) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return std::unexpected(i18n::system_error(errno));
  }
  runtime::SpawnOptions o;
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  // The program's own relay, whichever task asks through it: no task's end takes it along.
  runtime::ContainerScope outside(nullptr);
  // The network guard keeps the browser's DevTools port from the sandbox user (an agent's command
  // must not drive the browser past the program); the program's own road is root's.
  auto child = runtime::spawn(
      runtime::sandbox_command("root", {"socat", "STDIO", fmt::format("TCP:127.0.0.1:{}", port)}), o);
  if (!child) {
    ::close(sv[0]);
    ::close(sv[1]);
    return std::unexpected(child.error());
  }
  const int theirs = sv[1];
  const int in = child->in, out = child->out;
  const pid_t pid = child->pid;
  auto up = std::make_shared<std::jthread>(util::start_service_thread("devtools up", [theirs, in] {
    pump(theirs, in, false);
    ::close(in);
  }));
  auto down = std::make_shared<std::jthread>(util::start_service_thread("devtools down", [theirs, out] {
    pump(out, theirs, true);
    ::shutdown(theirs, SHUT_WR);
    ::close(out);
  }));
  return std::make_unique<Conduit>(sv[0], [pid, theirs, up, down] {
    ::kill(-pid, SIGKILL);
    ::shutdown(theirs, SHUT_RDWR);
    up->join();
    down->join();
    ::close(theirs);
    runtime::wait_child(pid, 5000);
  });
}

DevtoolsConnect devtools_connector(const DesktopState& desktop) {
  if (desktop.shared->options.devtools_connect) return desktop.shared->options.devtools_connect;
  return sandbox_relay;
}

std::optional<std::string> devtools_socket(const DesktopState& desktop) {
  if (!desktop.shared->options.devtools_connect && runtime::active_kind() == runtime::Kind::local) {
    return std::string(kDevtoolsSocket);
  }
  return std::nullopt;
}

std::expected<HttpAnswer, std::string> devtools_get(const DesktopState& desktop, std::string_view path,
                                                    std::chrono::milliseconds limit) {
  if (auto socket = devtools_socket(desktop)) return pipe_get(*socket, path, limit);
  return devtools_get(devtools_connector(desktop), desktop.shared->options.devtools_port, path, limit);
}

std::optional<WsAddress> parse_ws_url(std::string_view url) {
  if (!url.starts_with("ws://")) return std::nullopt;
  url.remove_prefix(5);
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  WsAddress a;
  a.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  a.host = std::string(authority.substr(0, colon));
  auto port = parse_i32(authority.substr(colon + 1));
  if (!port || *port <= 0 || *port > 65535 || a.host.empty()) return std::nullopt;
  a.port = *port;
  return a;
}

std::expected<HttpAnswer, std::string> devtools_get(const DevtoolsConnect& connect, int port, std::string_view path,
                                                    std::chrono::milliseconds limit) {
  auto conduit = connect(port);
  if (!conduit) return std::unexpected(conduit.error());
  asio::io_context ioc;
  auto sock = adopt(ioc, **conduit);
  if (!sock) return std::unexpected(sock.error());
  http::request<http::empty_body> req{http::verb::get, std::string(path), 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  req.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(32u << 20);
  std::optional<error_code> result;
  http::async_write(*sock, req, [&](error_code ec, std::size_t) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_read(*sock, buffer, parser, [&](error_code ec2, std::size_t) { result = ec2; });
  });
  ioc.run_for(limit);
  if (!result) return std::unexpected(std::string("timed out"));
  if (*result) return std::unexpected(reason(*result));
  return HttpAnswer{static_cast<int>(parser.get().result_int()), parser.get().body()};
}

std::expected<nlohmann::json, std::string> cdp_evaluate(const DevtoolsConnect& connect, std::string_view ws_url,
                                                        std::string_view expression, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string timed_out = timed_out_text();
  const std::string closed = closed_text();
  auto addr = parse_ws_url(ws_url);
  if (!addr) return std::unexpected(conn_failed("not a ws:// address"));
  auto conduit = connect(addr->port);
  if (!conduit) return std::unexpected(conn_failed(conduit.error()));
  asio::io_context ioc;
  auto sock = adopt(ioc, **conduit);
  if (!sock) return std::unexpected(conn_failed(sock.error()));
  websocket::stream<Socket> ws(std::move(*sock));
  ws.read_message_max(64u << 20);

  nlohmann::json request = {{"id", 1},
                            {"method", "Runtime.evaluate"},
                            {"params", {{"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}}}};
  const std::string request_text = request.dump();
  std::optional<std::expected<nlohmann::json, std::string>> outcome;
  beast::flat_buffer buffer;
  std::function<void()> read_next;
  read_next = [&] {
    ws.async_read(buffer, [&](error_code ec, std::size_t) {
      if (ec) {
        outcome = std::unexpected(closed);
        return;
      }
      const bool text = ws.got_text();
      std::string data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (text) {
        auto j = nlohmann::json::parse(data, nullptr, false);
        if (!j.is_discarded() && j.is_object() && j.contains("id") && j["id"].is_number_integer() &&
            j["id"].get<long long>() == 1) {
          outcome = evaluation_value(j.value("result", nlohmann::json::object()));
          ws.async_close(websocket::close_code::normal, [](error_code) {});
          return;
        }
      }
      read_next();
    });
  };
  ws.async_handshake(fmt::format("{}:{}", addr->host, addr->port), addr->target, [&](error_code ec) {
    if (ec) {
      outcome = std::unexpected(conn_failed(reason(ec)));
      return;
    }
    ws.text(true);
    ws.async_write(asio::buffer(request_text), [&](error_code ec2, std::size_t) {
      if (ec2) {
        outcome = std::unexpected(conn_failed(reason(ec2)));
        return;
      }
      read_next();
    });
  });
  while (!outcome && Clock::now() < deadline && !ioc.stopped()) ioc.run_one_until(deadline);
  if (!outcome) return std::unexpected(timed_out);
  // The close frame's answer is not needed; a short moment lets it go out.
  ioc.run_for(std::chrono::milliseconds(100));
  return *outcome;
}

std::expected<nlohmann::json, std::string> cdp_evaluate(const DesktopState& desktop, std::string_view ws_url,
                                                        std::string_view expression, std::chrono::seconds limit) {
  if (auto socket = devtools_socket(desktop)) return pipe_evaluate(*socket, ws_url, expression, limit);
  return cdp_evaluate(devtools_connector(desktop), ws_url, expression, limit);
}

bool cdp_alive(const DesktopState& desktop) {
  auto got = devtools_get(desktop, "/json/version", std::chrono::milliseconds(800));
  return got && got->status >= 200 && got->status < 300;
}

}  // namespace velk::desktop
