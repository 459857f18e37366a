#include "proxy/key_check.hpp"

#include <mutex>

#include "helpers/unicode.hpp"
#include "llm_client/chat_request.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/errors.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/providers.hpp"
#include "llm_client/texts.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "proxy/texts.hpp"

namespace velk::proxy {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kMaskStart = "\xE2\x80\xA2";  // U+2022, the window's mask of a stored key

// The typed key when it is one: not blank and not the window's mask.
std::optional<std::string> typed_key(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  std::string_view t = helpers::trim(*key);
  if (t.empty() || t.starts_with(kMaskStart)) return std::nullopt;
  return std::string(t);
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::optional<double> number_of(const nlohmann::json& data, const char* name) {
  auto it = data.find(name);
  if (it == data.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

void fail_with(KeyCheck& check, const llm_client::LlmError& error) {
  check.ok = false;
  check.code = error.code;
  check.message = error.message;
}

// Sends a check's request and notes latency and status; the body of an accepted key, or none
// with the failure's code and message in `check`.
std::optional<std::string> send_check(const net::Request& req, const net::Limits& limits, Clock::time_point start,
                                      KeyCheck& check) {
  auto exchange = net::Exchange::start(req, limits);
  check.latency_ms = elapsed_ms(start);
  if (!exchange) {
    fail_with(check, llm_client::network_error_code(exchange.error(), ""));
    return std::nullopt;
  }
  const int status = (*exchange)->status();
  check.status = static_cast<std::uint16_t>(status);
  std::string body;
  if (auto all = (*exchange)->read_all()) body = std::move(*all);
  if (status < 200 || status > 299) {
    fail_with(check, llm_client::provider_error_code(static_cast<std::uint16_t>(status), body, ""));
    return std::nullopt;
  }
  return body;
}

}  // namespace

nlohmann::ordered_json key_check_to_json(const KeyCheck& c) {
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j;
  j["ok"] = c.ok;
  j["status"] = opt(c.status);
  j["code"] = c.code;
  j["message"] = c.message;
  j["key_source"] = c.key_source;
  j["label"] = opt(c.label);
  j["is_free_tier"] = opt(c.is_free_tier);
  j["usage"] = opt(c.usage);
  j["limit"] = opt(c.limit);
  j["latency_ms"] = c.latency_ms;
  return j;
}

KeyCheck check_openrouter_key(const llm_client::ModelClient& client, std::optional<std::string> key) {
  KeyCheck check;
  const std::string stored = client.config().openrouter_key;
  const std::optional<std::string> typed = typed_key(key);
  auto resolved = llm_client::openrouter_key(typed ? *typed : stored);
  if (!resolved) {
    fail_with(check, llm_client::missing_openrouter_key());
    check.key_source = "none";
    return check;
  }
  check.key_source = resolved->second ? "env" : "settings";

  net::Request req;
  req.url = net::endpoints::base("openrouter") + "/api/v1/key";
  req.headers = {{"Authorization", "Bearer " + resolved->first},
                 {"HTTP-Referer", llm_client::kAppReferer},
                 {"X-Title", "VELK Agent"}};
  const llm_client::HttpSettings http = client.http();
  net::Limits limits;
  limits.connect = http.connect;
  limits.total = http.total;
  limits.max_body = http.max_body;
  const auto start = Clock::now();
  auto body = send_check(req, limits, start, check);
  if (!body) return check;
  check.ok = true;
  check.code = "OK";
  check.message = text("key_valid");
  auto value = nlohmann::json::parse(*body, nullptr, false);
  if (!value.is_object()) return check;
  auto data = value.find("data");
  if (data == value.end() || !data->is_object()) return check;
  if (auto it = data->find("label"); it != data->end() && it->is_string()) check.label = it->get<std::string>();
  check.usage = number_of(*data, "usage");
  check.limit = number_of(*data, "limit");
  if (auto it = data->find("is_free_tier"); it != data->end() && it->is_boolean()) {
    check.is_free_tier = it->get<bool>();
    std::unique_lock lock(client.state().key_tier.mutex);
    client.state().key_tier.value = std::make_pair(llm_client::now_unix_ms(), !*check.is_free_tier);
  }
  return check;
}

KeyCheck check_provider_key(const llm_client::ModelClient& client, std::string_view provider,
                            std::optional<std::string> key, const ProviderCheckOptions& options) {
  if (provider == "openrouter") return check_openrouter_key(client, std::move(key));
  KeyCheck check;
  check.key_source = "settings";
  std::optional<std::string> chosen = typed_key(key);
  if (!chosen) {
    // The user's own stored key: under the hosted plan the routes use the plan's token, which
    // belongs to the plan and never goes to a provider's own address.
    const auto& keys = client.config().api_keys;
    if (auto it = keys.find(std::string(provider)); it != keys.end()) chosen = typed_key(it->second);
  }
  if (!chosen) {
    check.code = "NO_API_KEY";
    check.message = llm_client::text("no_provider_key");
    return check;
  }
  const auto start = Clock::now();
  net::Request req;
  // The user's own key goes only to the provider itself: the hosted plan's address never sees it.
  req.url = providers::own_models_url(provider);
  req.headers.push_back({"Accept", "application/json"});
  if (provider == "anthropic") {
    req.headers.push_back({"x-api-key", *chosen});
    req.headers.push_back({"anthropic-version", "2023-06-01"});
  } else {
    req.headers.push_back({"Authorization", "Bearer " + *chosen});
  }
  net::Limits limits;
  limits.total = options.timeout;
  limits.connect = std::min(limits.connect, options.timeout);
  // A key goes only where it may travel: https, or plain http on this computer.
  if (!net::is_private_channel(req.url)) {
    net::Error refused{net::ErrorKind::other, "refusing to send a key in the clear to " + net::url_host(req.url)};
    fail_with(check, llm_client::network_error_code(refused, ""));
    return check;
  }
  auto body = send_check(req, limits, start, check);
  if (!body) return check;
  check.ok = true;
  check.code = "OK";
  check.message = text("provider_key_valid");
  if (const auto* info = providers::parse_provider(provider); info && info->free) check.is_free_tier = true;
  return check;
}

}  // namespace velk::proxy
