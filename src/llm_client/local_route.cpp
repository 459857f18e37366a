/*
 * Answers a chat request through an Ollama server and turns the reply into a Completion or an
 * LlmError. complete_local checks the settings, builds the body, asks local_model_capabilities
 * whether tools can be offered, sends one non-streamed call, and then takes speed, text, tool
 * calls and prompt tokens from the answer. Capabilities are cached in the client's state, while
 * speeds sit in one process-wide table that measured_speed reads from another namespace. Each of
 * the two has its own mutex.
 */
#include "json/json.hpp"
#include "llm_client/answer.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/errors.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/stream_reader.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "llm_client/tool_calls.hpp"
#include "native_tools/native_tools.hpp"
#include "net/http_client.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace velk::llm_client {

std::mutex& speed_mutex_public();
// The table comes back by reference, so speed_mutex_public() must be held for as long as the table
// or an iterator into it is in use.
std::unordered_map<std::string, double>& speed_table_public();

namespace {

// A function-local static is built on first use, and thread-safely, so the lock also works when
// called while other files' globals are still being set up.
std::mutex& speed_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, double>& speed_table() {
  static std::unordered_map<std::string, double> t;
  return t;
}

// Strips ASCII whitespace only. Blank input gives an empty string, which complete_local takes as
// "no model" or "no thinking".
std::string trim_copy(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

LlmError local_error(std::string code, std::optional<std::uint16_t> status, std::optional<std::string> model,
                     std::string message) {
  LlmError e;
  e.code = std::move(code);
  e.status = status;
  e.model = std::move(model);
  e.message = std::move(message);
  return e;
}

// A number written as a string, such as "12", counts as absent.
std::optional<double> as_number(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

std::mutex& speed_mutex_public() { return speed_mutex(); }
std::unordered_map<std::string, double>& speed_table_public() { return speed_table(); }

// 0 minutes means never unload, which Ollama expects as a negative number; 5 gives "5m". A plain 0
// would make the server unload the model right after the answer.
nlohmann::json keep_alive_value(std::uint32_t minutes) {
  if (minutes == 0) return -1;
  return fmt::format("{}m", minutes);
}

// Keeps a moving average per model: the first value is stored as it is, later ones weigh 0.3. A
// stored 20 followed by 30 gives 14 + 9 = 23.
void record_local_speed(const std::string& model, double value) {
  // A NaN or infinity let in once would stay in the average for good.
  if (!std::isfinite(value) || value <= 0) return;
  std::lock_guard lock(speed_mutex());
  auto [it, inserted] = speed_table().try_emplace(model, value);
  if (!inserted) it->second = 0.7 * it->second + 0.3 * value;
}

// A list that was read is cached, even an empty one, and nothing here drops it again. Each failure
// returns an empty list without caching it, so the next call asks the server once more.
std::vector<std::string> local_model_capabilities(const ModelClient& client, const ModelConfig& config,
                                                  const std::string& model) {
  auto& cache = client.state().local_capabilities;
  {
    // The shared lock ends before the network call, so a slow server does not block other readers.
    // Two threads that both miss will both ask, and the later write replaces the earlier one.
    std::shared_lock lock(cache.mutex);
    if (auto it = cache.value.find(model); it != cache.value.end()) return it->second;
  }
  net::Limits limits;
  limits.connect = client.http().connect;
  limits.total = client.http().show_total;
  limits.max_body = client.http().max_body;
  auto res = net::fetch(net::json_post(config.ollama_base_url + "/api/show", {{"model", model}}), limits,
                        task_values().stop);
  if (!res || res->status < 200 || res->status > 299) return {};
  if (!json::within_depth(res->body)) return {};
  // With exceptions switched off, malformed text gives a discarded value, which the object check
  // turns away.
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (!body.is_object()) return {};
  auto caps = body.find("capabilities");
  if (caps == body.end() || !caps->is_array()) return {};
  std::vector<std::string> list;
  for (const auto& c : *caps)
    if (c.is_string()) list.push_back(c.get<std::string>());
  std::unique_lock lock(cache.mutex);
  cache.value[model] = list;
  return list;
}

std::expected<Completion, LlmError> complete_local(const ModelClient& client, const ModelConfig& config,
                                                   const ChatCompletionRequest& request, std::optional<bool> think) {
  std::string model = trim_copy(config.local_model);
  // The switch is tested in this branch too, so a disabled route reports LOCAL_UNAVAILABLE even
  // when the name is blank. LOCAL_MODEL_MISSING is left for an enabled route without a name.
  if (model.empty()) {
    if (!config.local_enabled)
      return std::unexpected(local_error("LOCAL_UNAVAILABLE", std::nullopt, std::nullopt, text("avail_local_off")));
    return std::unexpected(local_error("LOCAL_MODEL_MISSING", std::nullopt, std::nullopt, text("local_no_model")));
  }
  if (!config.local_enabled)
    return std::unexpected(local_error("LOCAL_UNAVAILABLE", std::nullopt, std::nullopt, text("avail_local_off")));

  std::uint32_t max_tokens = request.max_tokens.value_or(config.max_tokens);
  // Without a finite temperature in the request the option is sent as null, not left out.
  nlohmann::json temperature = nullptr;
  if (request.temperature && std::isfinite(*request.temperature)) temperature = float_json(*request.temperature);
  // The answer's length is capped at the context size: a max_tokens of 20000 becomes 8192, while
  // 1024 stays.
  nlohmann::json body = {{"model", model},
                         {"stream", false},
                         {"keep_alive", keep_alive_value(config.local_unload_min)},
                         {"options",
                          {{"temperature", temperature}, {"num_ctx", 8192}, {"num_predict", std::min<std::uint32_t>(max_tokens, 8192)}}}};
  // The caller's argument outranks the task's setting. With neither, the key is left out and the
  // server decides.
  std::optional<bool> think_value = think ? think : task_values().think;
  if (think_value) body["think"] = *think_value;
  // Tools need both a tool set for this model and a server that lists "tools" among its
  // capabilities. A failed lookup counts as not listed, so this call goes out with the
  // conversation flattened to text.
  std::optional<NativeToolSet> tools = supports_native_tools(model);
  if (tools) {
    auto caps = local_model_capabilities(client, config, model);
    if (std::find(caps.begin(), caps.end(), "tools") == caps.end()) tools.reset();
  }
  if (tools) {
    body["tools"] = native_tools::local_tools_json((*tools)->specs);
  }
  // Offered tools, a tool conversation keeps its own form (the server's: arguments as objects,
  // results as "tool" messages); else it is the agents' text.
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : tools ? request.messages : flatten_tool_turns(request.messages)) {
    nlohmann::json entry = {{"role", m.role}, {"content", m.content}};
    // The server takes a list of images, though a message here carries at most one.
    if (m.image) entry["images"] = nlohmann::json::array({*m.image});
    if (!m.tool_calls.empty()) {
      nlohmann::json calls = nlohmann::json::array();
      for (const CallRecord& c : m.tool_calls)
        calls.push_back({{"function", {{"name", c.name}, {"arguments", call_arguments_object(c)}}}});
      entry["tool_calls"] = std::move(calls);
    }
    messages.push_back(std::move(entry));
  }
  body["messages"] = std::move(messages);
  util::logf("LLM", "→ Ollama model={} msgs={}", model, request.messages.size());
  auto started = std::chrono::steady_clock::now();
  net::Limits limits;
  limits.connect = client.http().connect;
  limits.total = client.http().total;
  limits.max_body = client.http().max_body;
  auto res = net::fetch(net::json_post(config.ollama_base_url + "/api/chat", body), limits, task_values().stop);
  if (!res) {
    if (res.error().kind == net::ErrorKind::connection_refused)
      return std::unexpected(
          local_error("LOCAL_UNAVAILABLE", std::nullopt, model, textf("local_not_running", {config.ollama_base_url})));
    // A body that could not be read completely is an empty answer, not a transport failure.
    if (res.error().kind != net::ErrorKind::too_large) return std::unexpected(network_error_code(res.error(), model));
  }
  // Only an oversized body gets here without a response. Status 200 and empty text carry it past
  // the status checks, and the parse then reports INVALID_RESPONSE.
  int status = res ? res->status : 200;
  // The JSON parser throws on invalid UTF-8, so the body goes through sanitize_utf8 first.
  std::string text_body = res ? sanitize_utf8(res->body) : std::string();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  util::logf("LLM", "← Ollama HTTP {} model={} ({} ms)", status, model, ms);
  auto st = static_cast<std::uint16_t>(status);
  // Has to come before the range check, which would report a missing model as LOCAL_ERROR.
  if (status == 404)
    return std::unexpected(local_error("LOCAL_MODEL_MISSING", st, model, textf("local_model_missing", {model})));
  if (status < 200 || status > 299)
    return std::unexpected(local_error("LOCAL_ERROR", st, model,
                                       textf("local_error", {std::to_string(status), error_body_message(text_body)})));
  nlohmann::json answer;
  try {
    // Throws the library's own exception type so that too deep nesting ends in the same handler as
    // a syntax error.
    if (!json::within_depth(text_body)) throw nlohmann::json::out_of_range::create(406, "nesting too deep", nullptr);
    answer = nlohmann::json::parse(text_body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(local_error("INVALID_RESPONSE", st, model, textf("local_unreadable", {json_fault(text_body, e.what())})));
  }
  if (answer.is_object()) {
    auto count = as_number(answer, "eval_count");
    auto duration = as_number(answer, "eval_duration");
    // The duration is in nanoseconds: 120 tokens in 4e9 ns record 30 tokens per second. Answers
    // under 8 tokens leave the average alone.
    if (count && *count >= 8 && duration && *duration > 0) record_local_speed(model, *count / (*duration / 1e9));
  }
  const nlohmann::json* message = nullptr;
  if (answer.is_object())
    if (auto it = answer.find("message"); it != answer.end() && it->is_object()) message = &*it;
  std::string content;
  if (message)
    if (auto c = message->find("content"); c != message->end() && c->is_string()) content = c->get<std::string>();
  std::string reply = strip_thought_prefix(content);
  std::string tail = reply.empty() ? std::string() : reply_tail(content);
  // Calls are read only if tools were offered. When there are some, finish_tool_calls makes the
  // reply out of them and the text so far, and the tail, which was taken from the plain text, no
  // longer belongs to it.
  if (tools && message) {
    auto calls = message_tool_calls(*message);
    if (!calls.empty()) {
      reply = finish_tool_calls(model, *tools, calls, reply);
      tail.clear();
    }
  }
  // A model may spend its whole answer on thinking: empty content with thinking "x" becomes
  // "Thought: x". An answer that is not an object, or has no message, has neither and ends as
  // EMPTY_RESPONSE.
  if (reply.empty()) {
    std::string thinking;
    if (message)
      if (auto t = message->find("thinking"); t != message->end() && t->is_string()) thinking = trim_copy(t->get<std::string>());
    if (thinking.empty()) return std::unexpected(local_error("EMPTY_RESPONSE", st, model, text("local_empty")));
    reply = "Thought: " + thinking;
  }
  // Reached only with a usable reply, so a failed call leaves the previously noted model in place.
  client.set_last_free_model(model);
  // The prompt's tokens count against a task's token limit as a remote route's do. The server
  // counts only what it evaluated, leaving out what its cache kept from the last call: never less
  // than the estimate of the whole prompt.
  std::uint64_t prompt_tokens = message_chars(request.messages) / 4;
  // With 4000 characters the estimate is 1000: a reported 50 leaves it at 1000, a reported 1200
  // raises it. The cap at 1e15 keeps the conversion in range, since turning a double too large for
  // the integer type is undefined behaviour.
  if (answer.is_object())
    if (auto evaluated = as_number(answer, "prompt_eval_count"); evaluated && *evaluated > 0 && std::isfinite(*evaluated))
      prompt_tokens = std::max(prompt_tokens, static_cast<std::uint64_t>(std::min(*evaluated, 1e15)));
  return Completion{reply, model, 0.0, false, prompt_tokens, 0, tail};
}

}  // namespace velk::llm_client

namespace velk::providers {

// Gives the current average, or none until a first speed was recorded. complete_local records
// under the trimmed model name and nothing is trimmed here, so the name must match exactly.
std::optional<double> measured_speed(std::string_view model) {
  std::lock_guard lock(llm_client::speed_mutex_public());
  auto& table = llm_client::speed_table_public();
  auto it = table.find(std::string(model));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace velk::providers
