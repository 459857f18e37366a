#pragma once
// Loopback stub servers for tests. A `StubServer` listens on 127.0.0.1 on a free port, answers
// each route from a script of `Reply` values (or a handler), and records every request it got so
// a test can check headers and bodies. Replies can be slow (a delayed head), chunked, streamed in
// pieces, or stall after some pieces until the server stops - all without the test sleeping.
//
// Provider stubs speak the real protocols on top of it:
//   OpenAiStub     - POST /v1/chat/completions (JSON or server-sent events)
//   OpenRouterStub - POST /api/v1/chat/completions (the same, with OpenRouter's usage extras)
//   OllamaStub     - POST /api/chat (JSON or NDJSON) and POST /api/show
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::testkit {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::vector<std::pair<std::string, std::string>> params;  // query parameters, decoded

  // Value of the first header of that name (any case); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Value of the first query parameter of that name; empty when absent.
  std::string param(std::string_view name) const;
  // The body parsed as JSON (null when it is not JSON).
  nlohmann::json json() const;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Body pieces, written in order. With more than one piece (or `chunked`) the body goes out with
  // chunked transfer encoding, one piece per write.
  std::vector<std::string> chunks;
  bool chunked = false;
  std::chrono::milliseconds head_delay{0};   // wait before the head is sent
  std::chrono::milliseconds chunk_delay{0};  // wait before each piece after the first
  bool stall = false;                        // after the pieces, keep the connection open and silent
  bool cut = false;                          // after the pieces, drop the connection mid-body
  std::function<void()> after_first;         // runs once the first piece was written to the client

  std::string body() const;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class StubServer {
 public:
  StubServer();
  virtual ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Queues a reply for a route. Replies are used in order; the last one keeps answering until
  // another is queued.
  void script(std::string method, std::string path, Reply reply);
  // Answers a route with a handler (replaces any script of that route).
  void on(std::string method, std::string path, Handler handler);
  // Answers every path that starts with `prefix` and has neither a handler nor a script of its own.
  void on_prefix(std::string method, std::string prefix, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;

  // Ends every stalled or delayed reply at once and stops listening (also done by the destructor).
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---- reply builders ------------------------------------------------------------------------

Reply json_reply(const nlohmann::json& body, int status = 200);
Reply text_reply(std::string body, int status = 200, std::string content_type = "text/plain");
// A provider error: {"error": {"message": m, "code": status}} plus optional Retry-After.
Reply error_reply(int status, std::string message, std::optional<std::string> retry_after = std::nullopt);
// One "data: <payload>\n\n" frame.
std::string sse_frame(const nlohmann::json& payload);
// Server-sent events, one frame per chunk, then "data: [DONE]" when `done`.
Reply sse_reply(const std::vector<nlohmann::json>& events, bool done = true);

// ---- chat-completions pieces (OpenAI-compatible and OpenRouter) -----------------------------

nlohmann::json chat_answer(std::string content, std::optional<nlohmann::json> usage = std::nullopt);
nlohmann::json usage_json(std::uint64_t prompt, std::uint64_t completion, std::uint64_t cached = 0);
nlohmann::json content_delta(std::string text);
nlohmann::json reasoning_delta(std::string text);
// One streamed tool-call fragment; a negative index leaves "index" out.
nlohmann::json tool_call_delta(int index, std::string name, std::string arguments_piece);
// The event that ends the answer: an empty delta with its finish reason ("stop", "length", ...).
nlohmann::json finish_event(std::string reason);
// A usage-only stream event (no choices).
nlohmann::json usage_event(const nlohmann::json& usage);
// The usage as some providers send it after the finish: one more choice with an empty delta whose
// "finish_reason" is null.
nlohmann::json late_usage_event(const nlohmann::json& usage);
// A streamed answer with one content delta per text piece, optionally ending in a usage event.
Reply stream_text(const std::vector<std::string>& pieces, std::optional<nlohmann::json> usage = std::nullopt);

class OpenAiStub : public StubServer {
 public:
  OpenAiStub();
  static constexpr const char* kPath = "/v1/chat/completions";
  std::string chat_url() const { return base_url() + kPath; }
  void push(Reply reply) { script("POST", kPath, std::move(reply)); }
  std::vector<RecordedRequest> chat_requests() const { return requests_to(kPath); }
};

class OpenRouterStub : public StubServer {
 public:
  OpenRouterStub();
  static constexpr const char* kPath = "/api/v1/chat/completions";
  std::string chat_url() const { return base_url() + kPath; }
  void push(Reply reply) { script("POST", kPath, std::move(reply)); }
  std::vector<RecordedRequest> chat_requests() const { return requests_to(kPath); }
  // A plain answer whose message carries OpenRouter's separate "reasoning" text.
  static nlohmann::json answer_with_reasoning(std::string content, std::string reasoning,
                                              std::optional<nlohmann::json> usage = std::nullopt);
  // OpenRouter's usage object: tokens plus "cost" and cache details.
  static nlohmann::json usage(std::uint64_t prompt, std::uint64_t completion, double cost, std::uint64_t cached = 0);
};

class OllamaStub : public StubServer {
 public:
  OllamaStub();
  void push_chat(Reply reply) { script("POST", "/api/chat", std::move(reply)); }
  void push_show(Reply reply) { script("POST", "/api/show", std::move(reply)); }
  std::vector<RecordedRequest> chat_requests() const { return requests_to("/api/chat"); }
  std::vector<RecordedRequest> show_requests() const { return requests_to("/api/show"); }
  // A non-streamed /api/chat answer.
  static nlohmann::json chat_answer(std::string content, std::optional<std::string> thinking = std::nullopt,
                                    std::optional<nlohmann::json> eval_count = std::nullopt,
                                    std::optional<nlohmann::json> eval_duration = std::nullopt,
                                    std::optional<nlohmann::json> tool_calls = std::nullopt);
  // A streamed /api/chat answer: one JSON object per line.
  static Reply ndjson_reply(const std::vector<nlohmann::json>& lines);
  static Reply show_reply(const std::vector<std::string>& capabilities);
};

}  // namespace velk::testkit
