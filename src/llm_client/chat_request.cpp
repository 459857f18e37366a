/*
 * Builds a chat-completions request body from the model, the task values and the client's
 * settings, sends it, and turns the response into an answer or an error. The two request functions
 * differ in body and headers and then meet in send_and_read, which reports the call to the window,
 * applies the head limit and reads the reply. A refusal of native tools marks the model and runs
 * the same request function again from the start. Whether the task has a delta callback decides
 * between streaming and a single reply. The remaining functions are the rules for limits, model
 * classes and waits, plus running cache totals for the log.
 */
#include "helpers/unicode.hpp"
#include "llm_client/chat_request.hpp"

#include "events/events.hpp"
#include "llm_client/errors.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "llm_client/tool_calls.hpp"
#include "llm_client/model_ids.hpp"
#include "native_tools/native_tools.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cmath>

namespace velk::llm_client {

namespace {

using Clock = std::chrono::steady_clock;

// Running sums over all logged calls of the process, used for the overall hit rate in the CACHE
// log line. They are atomic so that calls finishing at the same time lose no counts.
std::atomic<std::uint64_t> g_prompt_total{0};
std::atomic<std::uint64_t> g_cached_total{0};

std::string_view trim_ws(std::string_view s) { return helpers::trim(s); }

using util::lower_ascii;

// A header value with control or non-ASCII bytes is treated by retry_after_secs as if the header
// were absent. A tab passes because it is legal whitespace in header values.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 32 || c > 126) && c != '\t') return false;
  return true;
}

// JSON has no NaN or infinity, so an unset or non-finite temperature becomes null. float_json
// keeps 0.3f as 0.3 in the body, where plain widening to double would write 0.30000001192092896.
nlohmann::json temperature_json(std::optional<float> t) {
  if (!t || !std::isfinite(*t)) return nullptr;
  return float_json(*t);
}

// Wall-clock time, because x-ratelimit-reset names a point in Unix time. Elapsed times use the
// steady Clock instead, which does not jump when the system time is set.
std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// X-VELK-Use and X-VELK-Purpose on the hosted plan's address.
void add_plan_headers(net::Request& req, std::string_view address) {
  if (hosted::is_plan_address(address)) {
    const auto& use = task_values().use;
    req.headers.push_back({"X-VELK-Use", use ? *use : std::string("chat")});
  }
  if (auto purpose = hosted::purpose_header(address)) req.headers.push_back({purpose->first, purpose->second});
}

// The limit is in seconds and is the same number that send_with_timeout gets. A retry without
// tools emits a second pair of "call" and "called".
void emit_call(std::string_view model, std::uint64_t limit) {
  events::emit("llm-event", nlohmann::json{{"kind", "call"}, {"model", std::string(model)}, {"limit", limit}});
}
void emit_called() { events::emit("llm-event", nlohmann::json{{"kind", "called"}}); }

// Steps shared by both requests from the send on. `retry` makes the same request again after the
// model was marked as refusing native tools.
template <class Retry>
std::expected<Answer, LlmError> send_and_read(const ModelClient& client, const net::Request& req,
                                              const std::string& model, const ChatCompletionRequest& options,
                                              const std::optional<NativeToolSet>& tools, bool streamed,
                                              Clock::time_point started, Retry retry) {
  std::uint64_t limit = head_limit_secs(options.messages, options.max_tokens, model, streamed);
  emit_call(model, limit);
  auto sent = send_with_timeout(client, req, limit, model, streamed);
  // Emitted before the result is checked, so a failed or timed-out send also closes its "call".
  emit_called();
  if (!sent) return std::unexpected(sent.error());
  net::Exchange& response = **sent;
  // Worked out as soon as the head is in, since the distance to a reset time shrinks while an
  // error body is still being read.
  std::optional<std::uint64_t> wait = retry_after_secs(response.headers());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  util::logf("LLM", "← HTTP {} model={} ({} ms)", response.status(), model, ms);
  if (response.status() >= 200 && response.status() <= 299) {
    // The idle limit is passed on in whole seconds, rounded up: 300 ms becomes 1 and 3000 ms stays
    // 3.
    auto idle_ms = client.http().stream_idle.count();
    auto answer = read_answer(response, model, options.messages, task_values().on_delta, tools,
                              client.http().max_stream_line, static_cast<std::uint64_t>((idle_ms + 999) / 1000));
    if (answer) log_cache_use(model, answer->first.prompt_tokens, answer->first);
    return answer;
  }
  // If the error body cannot be read it stays empty, and the error is then mapped from the status
  // alone.
  std::string body;
  if (auto all = response.read_all()) body = sanitize_utf8(*all);
  auto status = static_cast<std::uint16_t>(response.status());
  // This branch runs at most once per call chain. After the mark, supports_native_tools gives no
  // set for this model, so the retry has empty tools and a second refusal falls through to the
  // ordinary error.
  if (tools && is_tool_rejection(status, body)) {
    mark_no_native_tools(model);
    return retry();
  }
  LlmError err = provider_error_code(status, body, model);
  err.retry_after = wait;
  util::logf("LLM", "✗ {} | {}", err.code, truncate_chars(body, 300));
  return std::unexpected(err);
}

}  // namespace

// Unset gives 4096 and larger wishes are cut, so 100000 becomes 16384.
std::uint32_t body_max_tokens(std::optional<std::uint32_t> max_tokens) {
  return max_tokens ? std::min<std::uint32_t>(*max_tokens, 16384) : 4096;
}

// Estimates the work in tokens: the expected output (at most 2000), a third of the characters
// rounded up, and 1100 per image. Each full 2000 adds a second to a base of 15, or 35 for thinking
// models, capped at 60. For 3000 characters, max_tokens 8000 and a thinking model: 2000 + 1000 =
// 3000, which adds 1 and gives 36. Unstreamed calls get a flat 90.
std::uint64_t head_limit_secs(const std::vector<ChatMessage>& messages, std::optional<std::uint32_t> max_tokens,
                              std::string_view model, bool streamed) {
  if (!streamed) return 90;
  std::uint64_t chars = 0, images = 0;
  for (const auto& m : messages) {
    chars += char_count(m.content);
    images += m.image ? 1 : 0;
  }
  std::uint64_t m = max_tokens ? std::min<std::uint64_t>(*max_tokens, 2000) : 2000;
  std::uint64_t e = m + (chars + 2) / 3 + 1100 * images;
  std::uint64_t base = is_thinking_model(model) ? 35 : 15;
  return std::min<std::uint64_t>(60, base + e / 2000);
}

// Expects the bare model id without a vendor prefix: "o3-mini" matches, "openai/o3" does not.
// is_thinking_model strips the prefix before it asks here.
bool is_openai_reasoning_model(std::string_view model) {
  std::string l = lower_unicode(model);
  std::size_t chars = char_count(l);
  if (chars >= 2 && (l.starts_with("o1") || l.starts_with("o3") || l.starts_with("o4"))) return true;
  return chars >= 5 && l.starts_with("gpt-5");
}

bool is_thinking_model(std::string_view model) {
  std::string l = lower_unicode(model);
  std::size_t slash = l.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(l) : std::string_view(l).substr(slash + 1);
  if (is_openai_reasoning_model(last)) return true;
  // The markers are searched in the whole lowercased id, not just the part after the last slash,
  // or "/r1" could never match.
  for (std::string_view m : {"-r1", "r1-", "/r1", "thinking", "qwq", "reasoner", "magistral", "gpt-oss"})
    if (l.find(m) != std::string::npos) return true;
  return false;
}

// Prefers retry-after and uses x-ratelimit-reset when the first is missing or not a plain number,
// for example when it holds an HTTP date. Every wait returned is at least 1 second; nullopt means
// that neither header gave a usable value.
std::optional<std::uint64_t> retry_after_secs(const net::Headers& headers, std::int64_t now_ms) {
  if (const std::string* ra = net::find_header(headers, "retry-after"); ra && visible_ascii(*ra)) {
    std::string_view t = trim_ws(*ra);
    double value = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    bool is_nan_text = lower_ascii(t) == "nan";
    if (is_nan_text) return 1;
    // The whole text must be consumed, so "5 seconds" is not read as 5.
    if (ec == std::errc{} && p == t.data() + t.size() && !t.empty()) {
      // NaN compares false with everything and would slip past both range checks below into the
      // integer cast.
      if (std::isnan(value)) return 1;
      double c = std::ceil(value);
      if (c < 1) return 1;
      // The cast is undefined for values beyond the range of uint64 (about 1.8447e19), so larger
      // ones, infinity included, saturate here.
      if (c >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(c);
    }
  }
  if (const std::string* rs = net::find_header(headers, "x-ratelimit-reset"); rs && visible_ascii(*rs)) {
    std::string_view t = trim_ws(*rs);
    // std::from_chars does not accept a leading plus sign.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc{} || p != t.data() + t.size() || t.empty()) return std::nullopt;
    // Values below ten billion are read as seconds, larger ones as milliseconds. 1700000030 at a
    // current time of 1700000000000 ms becomes 1700000030000 and leaves 30 seconds.
    std::int64_t at_ms = v < 10'000'000'000LL ? v * 1000 : v;
    std::int64_t d = at_ms - now_ms;
    if (d <= 1000) return 1;
    // Rounds down, unlike retry-after: 5500 ms gives 5.
    return static_cast<std::uint64_t>(d / 1000);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> retry_after_secs(const net::Headers& headers) {
  return retry_after_secs(headers, unix_ms_now());
}

// Needs both a fitting status and a mention of tools or function calls in the body. A 500 that
// mentions tools stays an ordinary error and does not mark the model.
bool is_tool_rejection(std::uint16_t status, std::string_view body) {
  if (status != 400 && status != 404 && status != 422 && status != 501) return false;
  std::string l = lower_unicode(body);
  return l.find("tool") != std::string::npos || l.find("function call") != std::string::npos ||
         l.find("function_call") != std::string::npos;
}

void log_cache_use(std::string_view model, std::uint64_t p, const Usage& u) {
  // Without prompt tokens there is no hit rate, and the division below would be by zero.
  if (p == 0) return;
  // fetch_add returns the old value, so p is added again to get the total including this call.
  std::uint64_t tp = g_prompt_total.fetch_add(p) + p;
  std::uint64_t tc = g_cached_total.fetch_add(u.cached_tokens) + u.cached_tokens;
  std::string saving = u.cache_discount ? fmt::format(" gespart={:.5} $", *u.cache_discount) : std::string();
  util::logf("CACHE", "model={} input={} gelesen={} geschrieben={} treffer={:.0f} %{} | gesamt {:.0f} %", model, p,
             u.cached_tokens, u.cache_write_tokens, 100.0 * static_cast<double>(u.cached_tokens) / static_cast<double>(p),
             saving, 100.0 * static_cast<double>(tc) / static_cast<double>(std::max<std::uint64_t>(tp, 1)));
}

std::expected<Answer, LlmError> chat_completions_request(const std::optional<std::string>& key,
                                                         const std::string& address, const std::string& model,
                                                         const ModelClient& client,
                                                         const ChatCompletionRequest& options) {
  const TaskValues& task = task_values();
  std::optional<NativeToolSet> tools = supports_native_tools(model);
  nlohmann::json body = {{"model", model},
                         {"messages", to_provider_messages("", options.messages, tools.has_value())},
                         {"temperature", temperature_json(options.temperature)},
                         {"max_tokens", body_max_tokens(options.max_tokens)},
                         {"stream", false}};
  std::string openai_builtin = providers::builtin_chat_url("openai");
  // Compares the full address, so the same model id behind another compatible endpoint keeps the
  // usual temperature and max_tokens fields.
  if (address == openai_builtin && is_openai_reasoning_model(model)) {
    body["reasoning_effort"] = reasoning_effort(client);
    body.erase("temperature");
    // The already capped value moves to the other field name, so it has to be copied before
    // max_tokens is erased.
    body["max_completion_tokens"] = body["max_tokens"];
    body.erase("max_tokens");
  }
  bool streamed = static_cast<bool>(task.on_delta);
  if (streamed) {
    body["stream"] = true;
    std::string gemini_host = net::url_host(providers::builtin_chat_url("gemini"));
    std::string gemini_authority = gemini_host;
    {
      // With a loopback table entry the port tells the stubs apart.
      std::string g = providers::builtin_chat_url("gemini");
      auto scheme = g.find("://");
      if (scheme != std::string::npos) {
        std::string rest = g.substr(scheme + 3);
        gemini_authority = rest.substr(0, rest.find('/'));
      }
    }
    // Finding an empty string succeeds in any address, hence the check that the authority is not
    // empty.
    if (address == openai_builtin || (!gemini_authority.empty() && address.find(gemini_authority) != std::string::npos))
      body["stream_options"] = {{"include_usage", true}};
  }
  if (tools) {
    body["tools"] = native_tools::chat_tools_json((*tools)->specs);
    body["tool_choice"] = "auto";
  }
  net::Request req = net::json_post(address, body);
  add_plan_headers(req, address);
  // The hosted plan's address only ever sees the plan's own credential.
  std::optional<std::string> credential = key;
  // Replaces the key even when the caller passed none, and the blank check below then applies to
  // the plan's credential too.
  if (auto plan_key = hosted::plan_credential_for(address)) credential = *plan_key;
  // No credential at all sends the request without an Authorization header. A credential of only
  // whitespace fails here, before any event, log line or network traffic.
  if (credential) {
    std::string_view k = trim_ws(*credential);
    if (k.empty()) {
      LlmError e;
      e.code = "NO_API_KEY";
      e.message = text("no_provider_key");
      e.model = model;
      return std::unexpected(e);
    }
    req.headers.push_back({"Authorization", "Bearer " + std::string(k)});
  }
  auto started = Clock::now();
  util::logf("LLM", "→ {} model={} msgs={}", address, model, options.messages.size());
  // The retry gets the caller's original arguments, so body, headers and credential are built
  // afresh with the new tool mark in effect.
  return send_and_read(client, req, model, options, tools, streamed, started,
                       [&] { return chat_completions_request(key, address, model, client, options); });
}

std::expected<Answer, LlmError> openrouter_request(const std::string& key, const std::string& model,
                                                   const ModelClient& client, const ChatCompletionRequest& options) {
  const TaskValues& task = task_values();
  std::optional<NativeToolSet> tools = supports_native_tools(model);
  nlohmann::json body = {{"model", model},
                         {"messages", to_provider_messages(model, options.messages, tools.has_value())},
                         {"temperature", temperature_json(options.temperature)},
                         {"max_tokens", body_max_tokens(options.max_tokens)},
                         {"stream", false},
                         {"usage", {{"include", true}}}};
  ModelConfig cfg = client.config();
  nlohmann::json provider = {{"allow_fallbacks", true}};
  if (cfg.openrouter_cheapest) provider["sort"] = "price";
  if (!cfg.openrouter_order.empty()) provider["order"] = cfg.openrouter_order;
  if (!cfg.openrouter_ignore.empty()) provider["ignore"] = cfg.openrouter_ignore;
  // Either the global setting or the task's own private flag is enough to deny data collection;
  // neither can switch off the other.
  if (cfg.avoid_training || task.private_task) provider["data_collection"] = "deny";
  double factor = cfg.openrouter_max_price_factor;
  // The price cap needs a positive factor, a model id that is not a ":free" one, and a catalogue
  // entry with both prices above zero. Otherwise max_price is left out and no cap is sent.
  if (factor > 0 && !model.ends_with(":free")) {
    std::optional<std::pair<double, double>> price;
    {
      // The lock covers just the lookup, and the price is copied out, so the mutex is not held
      // during the network call.
      std::lock_guard lock(client.state().catalogue_mutex);
      price = router::lookup_model_price(client.state().catalogue.openrouter_paid, model);
    }
    if (price && price->first > 0 && price->second > 0) {
      auto cap = [&](double p) -> nlohmann::json {
        // Rounds to three decimals: a price of 0.15 with factor 1.5 gives 0.225.
        double v = std::round(p * factor * 1000.0) / 1000.0;
        if (!std::isfinite(v)) return nullptr;
        return v;
      };
      provider["max_price"] = {{"prompt", cap(price->first)}, {"completion", cap(price->second)}};
    }
  }
  body["provider"] = std::move(provider);
  bool streamed = static_cast<bool>(task.on_delta);
  if (streamed) body["stream"] = true;
  if (task.session_id) body["session_id"] = *task.session_id;
  if (is_thinking_model(model)) body["reasoning"] = {{"effort", reasoning_effort(client)}};
  if (tools) {
    body["tools"] = native_tools::chat_tools_json((*tools)->specs);
    body["tool_choice"] = "auto";
  }
  util::logf("LLM", "→ OpenRouter model={} msgs={}", model, options.messages.size());
  auto started = Clock::now();
  std::string address = openrouter_chat_url();
  net::Request req = net::json_post(address, body);
  std::string credential = key;
  if (auto plan_key = hosted::plan_credential_for(address)) credential = *plan_key;
  req.headers.push_back({"Authorization", "Bearer " + credential});
  req.headers.push_back({"HTTP-Referer", kAppReferer});
  req.headers.push_back({"X-Title", "VELK Agent"});
  add_plan_headers(req, address);
  return send_and_read(client, req, model, options, tools, streamed, started,
                       [&] { return openrouter_request(key, model, client, options); });
}

}  // namespace velk::llm_client
