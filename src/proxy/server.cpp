#include "proxy/server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "net/http_server.hpp"
#include "proxy/api_token.hpp"
#include "proxy/chat_endpoint.hpp"
#include "proxy/local_origin.hpp"
#include "proxy/status.hpp"
#include "util/paths.hpp"
#include "util/signal_stack.hpp"
#include "util/tasks.hpp"

namespace velk::proxy {
namespace {

using nlohmann::json;

constexpr const char* kTextType = "text/plain; charset=utf-8";
// With its charset named, the HTTP library does not compress the answer for a client that accepts
// compressed ones: on loopback that costs a millisecond and saves nothing.
constexpr const char* kJsonType = "application/json; charset=utf-8";

enum class Route { health, models, chat, oauth };

struct RouteSpec {
  std::string_view path;
  Route route;
  bool post;
};
constexpr RouteSpec kRoutes[] = {
    {"/health", Route::health, false},
    {"/v1/models", Route::models, false},
    {"/v1/chat/completions", Route::chat, true},
    {"/oauth/callback", Route::oauth, false},
};

std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
  auto it = req.headers.find(name);
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A client told its body is too long learns how long one may be.
std::string body_limit_text(std::size_t limit) {
  return "Failed to buffer the request body: length limit exceeded (at most " + std::to_string(limit) + " bytes)";
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the system says about binding this port (the server itself does not keep the reason).
std::string bind_error_text(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text = "the address cannot be used";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) text = std::strerror(errno);
  ::close(fd);
  return text;
}

// One streamed answer: the completion runs on a thread of its own and leaves its events here; the
// connection's thread writes them out as they come.
struct StreamJob {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool started = false;  // the first event exists
  bool done = false;     // the completion ended; nothing more comes
  std::optional<llm_client::LlmError> early_error;  // failed before anything was sent
  std::stop_source stop;

  void push(std::string frame) {
    frames.push_back(std::move(frame));
    cv.notify_all();
  }
  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
  // Stops the completion and waits until it has ended.
  void join() {
    stop.request_stop();
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return done; });
  }
};

// The threads that run streamed completions. One that finished waits for the next stream, so a
// request does not pay for a new thread and its start; beyond a few waiting ones, they end.
class StreamWorkers {
 public:
  StreamWorkers() : state_(std::make_shared<State>()) {}
  StreamWorkers(const StreamWorkers&) = delete;
  StreamWorkers& operator=(const StreamWorkers&) = delete;
  ~StreamWorkers() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->cv.notify_all();
    state_->cv.wait(lock, [this] { return state_->live == 0; });
  }

  void run(std::function<void()> job) {
    std::lock_guard lock(state_->mutex);
    // The stream keeps its starter's values, as work started through the task helpers does.
    state_->jobs.push_back(util::carry(std::move(job)));
    if (state_->idle >= state_->jobs.size()) {
      state_->cv.notify_all();
      return;
    }
    ++state_->live;
    std::thread([state = state_] { loop(*state); }).detach();
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    std::size_t live = 0;
    bool stopping = false;
  };

  // The thread holds the state, so the last one may still unlock it after the owner has gone.
  static void loop(State& state) {
    util::ensure_signal_stack();
    std::unique_lock lock(state.mutex);
    while (true) {
      if (!state.jobs.empty()) {
        auto job = std::move(state.jobs.front());
        state.jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        continue;
      }
      if (state.stopping || state.idle >= kMaxIdle) break;
      ++state.idle;
      state.cv.wait(lock, [&] { return state.stopping || !state.jobs.empty(); });
      --state.idle;
    }
    --state.live;
    state.cv.notify_all();
  }

  std::shared_ptr<State> state_;
};

std::string sse(const json& payload) { return "data: " + dump(payload) + "\n\n"; }

}  // namespace

struct LocalApiServer::Impl {
  Impl(vault::Vault v, LocalApiOptions o)
      : vault(std::move(v)), options(std::move(o)), server(net::ServerLimits{options.arrival, 256}) {
    if (options.data_dir.empty()) options.data_dir = util::data_dir();
  }

  vault::Vault vault;
  LocalApiOptions options;
  StreamWorkers workers;  // outlives the server: a connection's end waits for its stream's worker
  net::LoopbackServer server;
  std::thread thread;
  std::uint16_t port = 0;
  bool running = false;

  static bool refuse(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    if (!text.empty()) res.set_content(std::string(text), kTextType);
    // The body was not read: the connection ends with this answer, and the peer is told so.
    res.set_header("Connection", "close");
    net::LoopbackServer::close_after_answer();
    return false;
  }

  // Runs before the body is read, for every request.
  bool admitted(const httplib::Request& req, httplib::Response& res) {
    if (!is_local_request(header(req, "Host"), header(req, "Origin")))
      return refuse(res, 403, "VELK: only local requests are accepted");
    const RouteSpec* spec = nullptr;
    for (const auto& r : kRoutes)
      if (r.path == req.path) spec = &r;
    if (!spec) return refuse(res, 404, "");
    const bool method_ok = spec->post ? req.method == "POST" : (req.method == "GET" || req.method == "HEAD");
    if (!method_ok) {
      res.set_header("Allow", spec->post ? "POST" : "GET, HEAD");
      return refuse(res, 405, "");
    }
    if (spec->route == Route::oauth) return true;
    if (!vault::read_settings(vault).local_api)
      return refuse(res, 404, "VELK: the local interface is switched off (Settings \xE2\x86\x92 Security)");
    auto token = read_api_token(options.data_dir);
    if (!token || !bearer_matches(header(req, "Authorization"), *token)) {
      res.set_header("www-authenticate", "Bearer");
      return refuse(res, 401, "VELK: missing or wrong token");
    }
    if (spec->post) {
      if (auto length = header(req, "Content-Length")) {
        std::size_t n = 0;
        bool number = !length->empty();
        for (char c : *length) {
          if (c < '0' || c > '9' || n > (std::size_t(1) << 50)) {
            number = false;
            break;
          }
          n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (!number) return refuse(res, 400, "Failed to buffer the request body: invalid Content-Length");
        if (n > options.max_body)
          return refuse(res, 413, body_limit_text(options.max_body));
      }
    }
    return true;
  }

  void health(httplib::Response& res) { res.set_content(dump(llm_status(options.client)), kJsonType); }

  void models(httplib::Response& res) {
    json data = json::array();
    for (const auto& m : free_model_list(options.client)) data.push_back({{"id", m.id}, {"object", "model"}});
    res.set_content(dump(json{{"data", std::move(data)}}), kJsonType);
  }

  void oauth(const httplib::Request& req, httplib::Response& res) {
    CallbackQuery query;
    for (auto [name, slot] : {std::pair{"code", &query.code}, {"error", &query.error}, {"state", &query.state}}) {
      if (req.get_param_value_count(name) > 1) {
        res.status = 400;
        res.set_content(std::string("Failed to deserialize query string: duplicate field `") + name + "`", kTextType);
        return;
      }
      if (req.has_param(name)) *slot = req.get_param_value(name);
    }
    CallbackContext ctx{vault, options.client, options.oauth, options.data_dir};
    res.status = 200;
    res.set_content(oauth_callback(ctx, query), "text/html; charset=utf-8");
  }

  static void error_answer(httplib::Response& res, const llm_client::LlmError& error) {
    res.status = error_status(error);
    if (auto wait = retry_after_header(error)) res.set_header("Retry-After", std::to_string(*wait));
    res.set_content(dump(error_json(error)), kJsonType);
  }

  void chat(const httplib::Request& req, std::string body, httplib::Response& res) {
    auto decoded = decode_chat_request(req.get_header_value("Content-Type"), body);
    std::string().swap(body);
    if (!decoded) {
      res.status = decoded.error().status;
      res.set_content(decoded.error().text, kTextType);
      return;
    }
    const std::string id = completion_id();
    if (decoded->request.stream.value_or(false)) return stream(std::move(*decoded), id, res);
    ChatOutcome outcome = run_chat(options.client, *decoded);
    if (!outcome.result) return error_answer(res, outcome.result.error());
    res.status = 200;
    res.set_content(dump(completion_json(outcome, id, unix_seconds())), kJsonType);
  }

  void stream(LocalChatRequest request, const std::string& id, httplib::Response& res) {
    auto job = std::make_shared<StreamJob>();
    const std::int64_t created = unix_seconds();
    const std::string label = request.request.model.value_or("velk");
    llm_client::ModelClient client = options.client;
    workers.run([job, client, request = std::move(request), id, created, label] {
      // Whatever happens, the connection's thread learns that nothing more comes.
      struct Ended {
        StreamJob& job;
        ~Ended() { job.finish(); }
      } ended{*job};
      std::string streamed;
      // The model each piece names: the one whose answer it is, as the routes announce it (a
      // route that sent text is never replaced, so the first piece's model is the answer's).
      std::string answering = label;
      auto announce = [&] {
        if (job->started) return;
        job->started = true;
        job->push(sse(chunk_json(id, created, answering, {{"role", "assistant"}, {"content", ""}}, std::nullopt)));
      };
      auto on_delta = [&](const std::string& piece) {
        std::lock_guard lock(job->mutex);
        announce();
        streamed += piece;
        job->push(sse(chunk_json(id, created, answering, {{"content", piece}}, std::nullopt)));
      };
      auto on_model = [&](const std::string& model) {
        std::lock_guard lock(job->mutex);
        if (!job->started) answering = model;
      };
      ChatOutcome outcome = run_chat(client, request, on_delta, job->stop.get_token(), on_model);
      {
        std::lock_guard lock(job->mutex);
        if (!outcome.result) {
          if (job->started) {
            job->push(sse(error_json(outcome.result.error())));
          } else {
            job->early_error = outcome.result.error();
          }
        } else {
          const std::string& model = outcome.result->model;
          if (!job->started && !model.empty()) answering = model;
          announce();
          // What the route did not stream (a route that answers whole, or the end of the text).
          if (outcome.content.size() > streamed.size() && outcome.content.starts_with(streamed)) {
            job->push(sse(chunk_json(id, created, model, {{"content", outcome.content.substr(streamed.size())}},
                                     std::nullopt)));
          }
          std::string finish = "stop";
          if (outcome.tool_calls) {
            job->push(sse(chunk_json(id, created, model, {{"tool_calls", tool_calls_json(*outcome.tool_calls, true)}},
                                     std::nullopt)));
            finish = "tool_calls";
          }
          job->push(sse(chunk_json(id, created, model, json::object(), finish)));
          job->push("data: [DONE]\n\n");
        }
      }
    });

    {
      std::unique_lock lock(job->mutex);
      job->cv.wait(lock, [&] { return !job->frames.empty() || job->done; });
    }
    std::optional<llm_client::LlmError> early;
    {
      std::lock_guard lock(job->mutex);
      early = job->early_error;
    }
    if (early) {
      job->join();
      return error_answer(res, *early);
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [job](std::size_t, httplib::DataSink& sink) {
          std::string out;
          bool finished;
          {
            std::unique_lock lock(job->mutex);
            job->cv.wait(lock, [&] { return !job->frames.empty() || job->done; });
            while (!job->frames.empty()) {
              out += job->frames.front();
              job->frames.pop_front();
            }
            finished = job->done;
          }
          if (!out.empty() && !sink.write(out.data(), out.size())) return false;
          if (finished) sink.done();
          return true;
        },
        [job](bool) { job->join(); });
  }
};

LocalApiServer::LocalApiServer(vault::Vault vault, LocalApiOptions options)
    : impl_(std::make_unique<Impl>(std::move(vault), std::move(options))) {}

LocalApiServer::~LocalApiServer() { stop(); }

std::expected<void, std::string> LocalApiServer::start(std::uint16_t port) {
  auto& s = *impl_;
  if (s.running) return {};
  s.server.set_keep_alive_max_count(1000);
  s.server.set_keep_alive_timeout(5);
  s.server.set_payload_max_length(s.options.max_body);
  s.server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    return s.admitted(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                : httplib::Server::HandlerResponse::Handled;
  });
  // A caller without the token gets only a small share of the server's threads: any bearer at all
  // had counted as the token.
  s.server.set_trust_test([&s](const httplib::Request& req) {
    return presents_api_token(header(req, "Authorization"), s.options.data_dir);
  });
  s.server.Get("/health", [&s](const httplib::Request&, httplib::Response& res) { s.health(res); });
  s.server.Get("/v1/models", [&s](const httplib::Request&, httplib::Response& res) { s.models(res); });
  s.server.PostBody(
      "/v1/chat/completions", [&s](const httplib::Request&) { return s.options.max_body; },
      [&s](httplib::Response& res, int status) {
        res.status = status;
        res.set_content(status == 413 ? body_limit_text(s.options.max_body)
                                      : std::string("Failed to buffer the request body: the body ended early"),
                        kTextType);
      },
      [&s](const httplib::Request& req, std::string body, httplib::Response& res) { s.chat(req, std::move(body), res); });
  s.server.Get("/oauth/callback", [&s](const httplib::Request& req, httplib::Response& res) { s.oauth(req, res); });
  if (port == 0) {
    int bound = s.server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return std::unexpected("Proxy-Port 0 belegt: " + bind_error_text(0));
    s.port = static_cast<std::uint16_t>(bound);
  } else {
    if (!s.server.bind_to_port("127.0.0.1", port))
      return std::unexpected("Proxy-Port " + std::to_string(port) + " belegt: " + bind_error_text(port));
    s.port = port;
  }
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // Until the listener runs, a stop would be lost and the thread would never end.
  for (int i = 0; i < 5000 && !s.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.running = true;
  return {};
}

void LocalApiServer::stop() {
  auto& s = *impl_;
  if (!s.running) return;
  s.running = false;
  s.server.stop();
  if (s.thread.joinable()) s.thread.join();
}

std::uint16_t LocalApiServer::port() const { return impl_->port; }

}  // namespace velk::proxy
