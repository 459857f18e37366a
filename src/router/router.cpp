/*
 * Works out the API key, the provider's own model id, the list price and a name-based score for a
 * model, each from the arguments passed in and with no state kept between calls. route_api_key
 * puts the key of the paid route before the per-provider entry and falls back to provider_api_key.
 * native_model_id strips the prefix that provider_model_prefix names, and lookup_model_price
 * compares ids through normalised_id when the exact id is not listed. route_prompt, complete and
 * mesh_complete answer with the error that no_model_error builds.
 */
#include "helpers/unicode.hpp"
#include "router/router.hpp"

#include "llm_client/endpoints.hpp"
#include "llm_client/errors.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/texts.hpp"

namespace velk::router {

namespace {

std::string_view trim_ws(std::string_view s) { return helpers::trim(s); }

// Brings spelling variants of one model to a common form: the path before the last slash goes,
// ASCII letters become lower case, dots become dashes and a trailing date goes.
// "anthropic/claude-3.5-sonnet-20241022" becomes "claude-3-5-sonnet".
std::string normalised_id(std::string_view id) {
  std::size_t slash = id.rfind('/');
  std::string n(slash == std::string_view::npos ? id : id.substr(slash + 1));
  for (auto& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '.') c = '-';
  }
  // The size test must come first, or n.size() - 9 would wrap around for a short id. Nine
  // characters are a dash and eight digits, so a shorter numeric ending such as "-0613" stays.
  if (n.size() >= 9 && n[n.size() - 9] == '-') {
    bool digits = true;
    for (std::size_t i = n.size() - 8; i < n.size(); ++i)
      if (n[i] < '0' || n[i] > '9') digits = false;
    if (digits) n.resize(n.size() - 9);
  }
  return n;
}

}  // namespace

llm_client::LlmError no_model_error() {
  return llm_client::simple_error("NO_MODEL_AVAILABLE", llm_client::text("no_model_available"));
}

std::expected<RouteDecision, llm_client::LlmError> route_prompt(const llm_client::ModelClient&,
                                                                std::optional<std::string>) {
  return std::unexpected(no_model_error());
}

std::expected<llm_client::Completion, llm_client::LlmError> complete(const llm_client::ChatCompletionRequest&,
                                                                     RouteDecision&, const llm_client::ModelClient&) {
  return std::unexpected(no_model_error());
}

std::expected<llm_client::Completion, llm_client::LlmError> mesh_complete(const llm_client::ModelClient&,
                                                                          const llm_client::ModelConfig&,
                                                                          const llm_client::ChatCompletionRequest&,
                                                                          const std::string&) {
  return std::unexpected(no_model_error());
}

// A missing entry and a key of blanks alike give nullopt, so a caller that gets a value has a key
// with text in it.
std::optional<std::string> provider_api_key(const llm_client::ModelConfig& config, std::string_view provider) {
  std::string configured;
  if (auto it = config.api_keys.find(std::string(provider)); it != config.api_keys.end()) configured = it->second;
  // openrouter_key gets the configured key, empty if there is none, and may find one elsewhere,
  // such as in the environment.
  if (provider == "openrouter") {
    if (auto key = llm_client::openrouter_key(configured)) return key->first;
    return std::nullopt;
  }
  std::string_view k = trim_ws(configured);
  if (k.empty()) return std::nullopt;
  // k is a view into the local string, so the key has to be copied out before that string is
  // destroyed.
  return std::string(k);
}

// For a paid provider other than OpenRouter a non-blank paid_api_key wins over the api_keys entry.
// With paid_provider "openai", paid_api_key "" and the entry " sk ", the result is "sk".
std::optional<std::string> route_api_key(const llm_client::ModelConfig& config) {
  if (config.paid_provider != "openrouter") {
    std::string_view k = trim_ws(config.paid_api_key);
    if (!k.empty()) return std::string(k);
  }
  return provider_api_key(config, config.paid_provider);
}

// The prefix need not be the provider's name: "gemini" gives "google/". A provider without a row
// gives nullopt, which leaves its ids whole in native_model_id.
std::optional<std::string> provider_model_prefix(std::string_view provider) {
  if (provider == "xai") return "x-ai/";
  if (provider == "openai") return "openai/";
  if (provider == "gemini") return "google/";
  if (provider == "mistral") return "mistralai/";
  if (provider == "anthropic") return "anthropic/";
  return std::nullopt;
}

// Trimming comes before the prefix test, as a leading blank would hide the prefix. For
// "anthropic", " anthropic/claude-3.5-haiku " becomes "claude-3-5-haiku"; for a provider without a
// prefix, "openai/gpt-4.1" stays as it is.
std::string native_model_id(std::string_view provider, std::string_view model) {
  std::string id(trim_ws(model));
  if (auto prefix = provider_model_prefix(provider); prefix && id.starts_with(*prefix)) id.erase(0, prefix->size());
  if (provider == "anthropic")
    for (auto& c : id)
      if (c == '.') c = '-';
  return id;
}

// The whole list is searched for the exact id before the loose comparison starts, so an earlier
// entry that differs just in its date cannot win over the exact one. In the loose pass the first
// match counts. The pair holds the prompt price, then the completion price.
std::optional<std::pair<double, double>> lookup_model_price(const std::vector<llm_client::PaidModel>& models,
                                                            std::string_view model) {
  for (const auto& m : models)
    if (m.id == model) return std::make_pair(m.prompt_usd_per_m, m.completion_usd_per_m);
  std::string want = normalised_id(model);
  for (const auto& m : models)
    if (normalised_id(m.id) == want) return std::make_pair(m.prompt_usd_per_m, m.completion_usd_per_m);
  return std::nullopt;
}

std::int64_t kind_bonus(std::string_view model, bool vision, std::string_view kind) {
  struct Bonus {
    std::string_view pattern;
    std::int64_t value;
  };
  // In these tables the rows run from the highest value to the lowest, so the first match is also
  // the best one. A new row belongs at the place its value gives it: "qwen3-coder" earns 60 for
  // "coder", not 15 for "qwen3".
  static constexpr Bonus kCode[] = {{"coder", 60}, {"devstral", 50}, {"codestral", 50}, {"kimi", 30},
                                    {"deepseek", 30}, {"glm", 25}, {"gpt-oss", 20}, {"qwen3", 15}};
  static constexpr Bonus kQuick[] = {{"flash", 40}, {"mini", 40}, {"small", 40}, {"-8b", 40},
                                     {"-9b", 40},   {"-7b", 40},  {"gemma", 20}};
  static constexpr Bonus kCreative[] = {{"hermes", 30}, {"llama", 30}, {"kimi", 25},
                                        {"mistral", 25}, {"gemma", 20}, {"deepseek-chat", 20}};
  static constexpr Bonus kReasoning[] = {{"r1", 50},   {"thinking", 40}, {"235b", 40},     {"gpt-oss-120b", 40},
                                         {"deepseek", 35}, {"kimi", 30},  {"nemotron", 30}, {"glm", 25}};
  // Vision goes by the caller's flag, not by the name, so this is settled before the id is
  // searched.
  if (kind == "vision") return vision ? 100 : -100;
  std::string id = llm_client::lower_unicode(model);
  auto first = [&](const auto& table) -> std::int64_t {
    for (const auto& b : table)
      if (id.find(b.pattern) != std::string::npos) return b.value;
    return 0;
  };
  if (kind == "code") return first(kCode);
  if (kind == "quick") return first(kQuick);
  if (kind == "creative") return first(kCreative);
  if (kind == "reasoning") return first(kReasoning);
  return 0;
}

}  // namespace velk::router
