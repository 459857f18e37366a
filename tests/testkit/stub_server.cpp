/*
 * Runs an HTTP server on a loopback port in its own thread, records what arrives and answers as
 * the test has arranged. A request goes through serve(), which copies it into a RecordedRequest,
 * asks reply_for() for the answer and sends it whole or in pieces. Test threads and server threads
 * share State under one mutex, and its stopping flag wakes replies that are delayed or stalled so
 * that stop() can join. The functions after the server build replies and JSON in the shapes of the
 * chat-completions and Ollama interfaces.
 */
#include "testkit/stub_server.hpp"

#include <httplib.h>

#include "net/http_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <tuple>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velk::testkit {

namespace {

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// serve() stores the names in lower case, so only the name asked for needs converting. The first
// of repeated headers wins, and a missing one gives "" just as an empty one does; has_header()
// tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return true;
  return false;
}

std::string RecordedRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

nlohmann::json RecordedRequest::json() const {
  // With exceptions off, a body that does not parse gives a discarded value, returned as null. A
  // body of "null" looks the same to the caller.
  auto value = nlohmann::json::parse(body, nullptr, false);
  return value.is_discarded() ? nlohmann::json() : value;
}

std::string Reply::body() const {
  std::string out;
  for (const auto& c : chunks) out += c;
  return out;
}

struct StubServer::State {
  net::LoopbackServer server;
  std::thread thread;
  int port = 0;
  // Guards the stopping flag, the recorded requests, the scripts and both kinds of handlers. The
  // port needs no lock: it is set before the server thread starts.
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  struct Script {
    std::deque<Reply> replies;
    bool front_used = false;  // the last reply answered once and keeps answering until a new one comes
  };
  std::map<std::pair<std::string, std::string>, Script> scripts;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::vector<std::tuple<std::string, std::string, Handler>> prefix_handlers;

  // Waits up to `d`; returns false when the server is stopping.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // cv.wait_for() returns the predicate's value, true when stopping, hence the negation. The
    // mutex is released during the wait, so other requests are still answered.
    return !cv.wait_for(lock, d, [this] { return stopping; });
  }
  void wait_until_stopping() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return stopping; });
  }

  // Records the request before choosing an answer, so one that ends in 404 is recorded too. An
  // exact handler goes before a script, a script before a prefix handler; once a path has a
  // handler, its scripted replies are no longer reached.
  Reply reply_for(const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(req);
      auto key = std::make_pair(req.method, req.path);
      if (auto h = handlers.find(key); h != handlers.end()) {
        handler = h->second;
      } else if (auto s = scripts.find(key); s != scripts.end() && !s->second.replies.empty()) {
        Script& script = s->second;
        Reply r = script.replies.front();
        // With A and B queued, the first request takes A off the queue and the second gets B,
        // which stays and answers the third as well.
        if (script.replies.size() > 1) {
          script.replies.pop_front();
          script.front_used = false;
        } else {
          script.front_used = true;
        }
        return r;
      } else {
        // The first registered prefix that matches wins, not the longest one.
        auto prefixed = std::find_if(prefix_handlers.begin(), prefix_handlers.end(), [&](const auto& h) {
          return std::get<0>(h) == req.method && req.path.starts_with(std::get<1>(h));
        });
        if (prefixed == prefix_handlers.end())
          return text_reply("no scripted reply for " + req.method + " " + req.path, 404);
        handler = std::get<2>(*prefixed);
      }
    }
    // Called on a copy and after the lock is released, so a handler may itself call on(), script()
    // or requests(); under the lock that would deadlock.
    return handler(req);
  }

  void serve(const httplib::Request& hreq, httplib::Response& hres) {
    RecordedRequest req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.body = hreq.body;
    for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(lower(k), v);
    for (const auto& [k, v] : hreq.params) req.params.emplace_back(k, v);
    Reply reply = reply_for(req);
    // The request is already recorded while the head is held back, so a test can see it arrive
    // before any answer goes out.
    if (reply.head_delay.count() > 0 && !wait_for(reply.head_delay)) {
      hres.status = 503;
      return;
    }
    hres.status = reply.status;
    for (const auto& [k, v] : reply.headers) hres.set_header(k.c_str(), v);
    // Only a reply of at most one piece goes out whole. Several pieces are sent chunked even when
    // the flag is off, and after_first is called on the chunked way alone.
    if (!reply.chunked && reply.chunks.size() <= 1 && !reply.stall && !reply.cut) {
      hres.set_content(reply.body(), reply.content_type.c_str());
      return;
    }
    // httplib calls the provider after serve() has returned, so the reply and the position must
    // outlive this call; the lambda shares ownership of both.
    auto shared = std::make_shared<Reply>(std::move(reply));
    auto index = std::make_shared<std::size_t>(0);
    hres.set_chunked_content_provider(
        shared->content_type.c_str(), [this, shared, index](std::size_t, httplib::DataSink& sink) {
          if (*index < shared->chunks.size()) {
            // The delay lies between pieces, not before the first: three pieces at 50 ms take 100
            // ms. Returning false breaks the connection off.
            if (*index > 0 && shared->chunk_delay.count() > 0 && !wait_for(shared->chunk_delay)) return false;
            const std::string& piece = shared->chunks[*index];
            ++*index;
            // An empty piece is not written, since a chunk of size zero marks the end of a chunked
            // body.
            if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
            // The index has already moved on, so 1 means that the first piece has just been
            // handled.
            if (*index == 1 && shared->after_first) shared->after_first();
            return true;
          }
          // Holds the connection open and silent until stop() is called. It is checked before cut,
          // so a reply with both set stalls.
          if (shared->stall) {
            wait_until_stopping();
            return false;
          }
          // Ends without the closing chunk, so the client sees a body broken off instead of a
          // complete one.
          if (shared->cut) return false;
          sink.done();
          return true;
        });
  }
};

StubServer::StubServer() : state_(std::make_shared<State>()) {
  State* s = state_.get();
  // The handlers are kept by the server inside State, so a shared pointer here would keep State
  // alive for good. The plain pointer stays valid because the destructor joins the thread before
  // State goes.
  auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->serve(req, res); };
  s->server.Get(".*", handler);
  // httplib splits a multipart body into a map by part name; the stub reads the parts in their
  // order and keeps them as one multipart body again, so a test sees what the client sent.
  s->server.httplib::Server::Post(".*", httplib::Server::HandlerWithContentReader([s](const httplib::Request& req,
                                                                                      httplib::Response& res,
                                                                                      const httplib::ContentReader& reader) {
    net::LoopbackServer::request_arrived();
    // The request is const and its body comes through the reader, so a copy takes the body.
    httplib::Request copy = req;
    if (req.is_multipart_form_data()) {
      const std::string type = req.get_header_value("Content-Type");
      const auto at = type.find("boundary=");
      // form_parts() reads the boundary the same way, so it can split a body rebuilt here.
      const std::string boundary = at == std::string::npos ? std::string() : type.substr(at + 9);
      bool first = true;
      reader(
          [&](const httplib::MultipartFormData& part) {
            // The line break before a delimiter belongs to the delimiter, not to the part before
            // it, so the first part has none.
            if (!first) copy.body += "\r\n";
            first = false;
            copy.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
            if (!part.filename.empty()) copy.body += "; filename=\"" + part.filename + "\"";
            copy.body += "\r\n";
            if (!part.content_type.empty()) copy.body += "Content-Type: " + part.content_type + "\r\n";
            // The blank line ends the part's head. Name, file name and content type are what is
            // written back; other part headers are not kept.
            copy.body += "\r\n";
            return true;
          },
          [&](const char* data, std::size_t size) {
            copy.body.append(data, size);
            return true;
          });
      // Closes the body only when a part has come; a form without parts leaves it empty.
      if (!first) copy.body += "\r\n--" + boundary + "--\r\n";
    } else {
      reader([&](const char* data, std::size_t size) {
        copy.body.append(data, size);
        return true;
      });
    }
    s->serve(copy, res);
  }));
  s->server.Put(".*", handler);
  s->server.Delete(".*", handler);
  s->server.Patch(".*", handler);
  // Binding comes before the thread starts, so the port is known and a failure can be thrown to
  // the test.
  s->port = s->server.bind_to_any_port("127.0.0.1");
  if (s->port <= 0) throw std::runtime_error("stub server cannot bind to loopback");
  s->thread = std::thread([s] { s->server.listen_after_bind(); });
  // stop() before the accept loop runs would be lost; wait until it runs.
  while (!s->server.is_running()) std::this_thread::yield();
}

StubServer::~StubServer() { stop(); }

// The flag is set and announced first: a worker in a delay or a stall would otherwise never
// return, and the join would hang. Setting it under the mutex keeps a waiter from missing the
// signal between its check and its sleep. The joinable check allows the destructor to run after an
// explicit stop().
void StubServer::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int StubServer::port() const { return state_->port; }
std::string StubServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void StubServer::script(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  auto& script = state_->scripts[{std::move(method), std::move(path)}];
  // Drops the last reply only if it has already answered. After B has answered, scripting C makes
  // C the next answer; if B is still unused, C queues behind it.
  if (script.front_used && script.replies.size() == 1) {
    script.replies.pop_front();
    script.front_used = false;
  }
  script.replies.push_back(std::move(reply));
}

// Replaces an earlier handler of the same method and path, also while the server runs.
void StubServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

// Returns a copy, since server threads may add requests at any moment.
std::vector<RecordedRequest> StubServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Unlike on(), this adds and never replaces: for the same prefix the earlier handler keeps
// answering.
void StubServer::on_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->prefix_handlers.emplace_back(std::move(method), std::move(prefix), std::move(handler));
}

// Compares the whole path, without the query and whatever the method.
std::vector<RecordedRequest> StubServer::requests_to(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t StubServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

// ---- builders -------------------------------------------------------------------------------

Reply json_reply(const nlohmann::json& body, int status) {
  Reply r;
  r.status = status;
  r.chunks = {body.dump()};
  return r;
}

Reply text_reply(std::string body, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.chunks = {std::move(body)};
  return r;
}

Reply error_reply(int status, std::string message, std::optional<std::string> retry_after) {
  // The status appears both in the HTTP head and as the "code" in the body.
  Reply r = json_reply({{"error", {{"message", std::move(message)}, {"code", status}}}}, status);
  if (retry_after) r.headers.emplace_back("Retry-After", *retry_after);
  return r;
}

// dump() without indentation escapes line breaks inside strings, so the payload always fits one
// data line.
std::string sse_frame(const nlohmann::json& payload) { return "data: " + payload.dump() + "\n\n"; }

Reply sse_reply(const std::vector<nlohmann::json>& events, bool done) {
  Reply r;
  r.content_type = "text/event-stream";
  r.chunked = true;
  for (const auto& e : events) r.chunks.push_back(sse_frame(e));
  // Without the marker the stream still ends properly, but the client gets no [DONE].
  if (done) r.chunks.push_back("data: [DONE]\n\n");
  return r;
}

nlohmann::json chat_answer(std::string content, std::optional<nlohmann::json> usage) {
  nlohmann::json body = {
      {"id", "chatcmpl-stub"},
      {"object", "chat.completion"},
      {"choices", nlohmann::json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", std::move(content)}}},
                                          {"finish_reason", "stop"}}})}};
  if (usage) body["usage"] = *usage;
  return body;
}

// Cached tokens are part of the prompt and do not raise the total: 10 prompt, 5 completion and 4
// cached give 15. With 0 cached the details are left out.
nlohmann::json usage_json(std::uint64_t prompt, std::uint64_t completion, std::uint64_t cached) {
  nlohmann::json u = {{"prompt_tokens", prompt},
                      {"completion_tokens", completion},
                      {"total_tokens", prompt + completion}};
  if (cached) u["prompt_tokens_details"] = {{"cached_tokens", cached}};
  return u;
}

namespace {
// As the providers send it: every piece says it is not the last ("finish_reason": null).
nlohmann::json delta_event(nlohmann::json delta, nlohmann::json finish_reason = nullptr) {
  return {{"object", "chat.completion.chunk"},
          {"choices", nlohmann::json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}})}};
}
}  // namespace

nlohmann::json finish_event(std::string reason) { return delta_event(nlohmann::json::object(), std::move(reason)); }

nlohmann::json content_delta(std::string text) { return delta_event({{"content", std::move(text)}}); }
nlohmann::json reasoning_delta(std::string text) { return delta_event({{"reasoning", std::move(text)}}); }

// An empty name and a negative index are left out, the arguments never. A call in pieces gives the
// name first and then "": {"p": and 1} together form its arguments.
nlohmann::json tool_call_delta(int index, std::string name, std::string arguments_piece) {
  nlohmann::json fn = nlohmann::json::object();
  if (!name.empty()) fn["name"] = std::move(name);
  fn["arguments"] = std::move(arguments_piece);
  nlohmann::json call = {{"type", "function"}, {"function", fn}};
  if (index >= 0) call["index"] = index;
  return delta_event({{"tool_calls", nlohmann::json::array({call})}});
}

// The list of choices is empty here, so a reader must not count on a first choice;
// late_usage_event() carries the usage beside one with an empty delta.
nlohmann::json usage_event(const nlohmann::json& usage) {
  return {{"object", "chat.completion.chunk"}, {"choices", nlohmann::json::array()}, {"usage", usage}};
}

nlohmann::json late_usage_event(const nlohmann::json& usage) {
  nlohmann::json event = delta_event(nlohmann::json::object());
  event["usage"] = usage;
  return event;
}

// The usage follows the text. No finish event is added; a test that needs one builds the events
// itself and calls sse_reply().
Reply stream_text(const std::vector<std::string>& pieces, std::optional<nlohmann::json> usage) {
  std::vector<nlohmann::json> events;
  for (const auto& p : pieces) events.push_back(content_delta(p));
  if (usage) events.push_back(usage_event(*usage));
  return sse_reply(events);
}

OpenAiStub::OpenAiStub() = default;
OpenRouterStub::OpenRouterStub() = default;
OllamaStub::OllamaStub() = default;

nlohmann::json OpenRouterStub::usage(std::uint64_t prompt, std::uint64_t completion, double cost,
                                     std::uint64_t cached) {
  nlohmann::json u = usage_json(prompt, completion, cached);
  u["cost"] = cost;
  return u;
}

nlohmann::json OpenRouterStub::answer_with_reasoning(std::string content, std::string reasoning,
                                                     std::optional<nlohmann::json> usage) {
  nlohmann::json body = testkit::chat_answer(std::move(content), std::move(usage));
  // Relies on chat_answer() writing exactly one choice.
  body["choices"][0]["message"]["reasoning"] = std::move(reasoning);
  return body;
}

// Ollama's shape has the message at the top level instead of in choices. Fields without a value
// are left out, and the counts may be any JSON type.
nlohmann::json OllamaStub::chat_answer(std::string content, std::optional<std::string> thinking,
                                       std::optional<nlohmann::json> eval_count,
                                       std::optional<nlohmann::json> eval_duration,
                                       std::optional<nlohmann::json> tool_calls) {
  nlohmann::json message = {{"role", "assistant"}, {"content", std::move(content)}};
  if (thinking) message["thinking"] = *thinking;
  if (tool_calls) message["tool_calls"] = *tool_calls;
  nlohmann::json body = {{"model", "stub"}, {"message", message}, {"done", true}};
  if (eval_count) body["eval_count"] = *eval_count;
  if (eval_duration) body["eval_duration"] = *eval_duration;
  return body;
}

Reply OllamaStub::ndjson_reply(const std::vector<nlohmann::json>& lines) {
  Reply r;
  r.content_type = "application/x-ndjson";
  r.chunked = true;
  // One object per line and one line per chunk, so chunk_delay spaces whole lines.
  for (const auto& l : lines) r.chunks.push_back(l.dump() + "\n");
  return r;
}

Reply OllamaStub::show_reply(const std::vector<std::string>& capabilities) {
  return json_reply({{"capabilities", capabilities}, {"details", {{"family", "stub"}}}});
}

}  // namespace velk::testkit
