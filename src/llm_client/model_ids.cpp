/*
 * Turns a model id and the configuration passed in into routing facts, by substring and prefix
 * tests against fixed tables. The credential path starts at config_for_model: provider_for_model
 * walks a fixed provider order, takes the first one whose prefix fits and for which
 * provider_api_key finds a credential, and the pair is written into a copy of the configuration.
 * The name-based judgements lower-case the id first and let the earliest matching row decide, so
 * the order of rows is part of the result. Besides the arguments, the hosted plan and the
 * interface language shape the answers.
 */
#include "llm_client/model_ids.hpp"

#include "helpers/unicode.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/texts.hpp"

namespace velk::router {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

struct Bonus {
  std::string_view pattern;
  std::int64_t value;
};

// Row order decides, not the size of the bonus: a specific pattern has to stand before a general
// one that also occurs in the same ids. Zero means no row matched.
template <std::size_t N>
std::int64_t first_bonus(std::string_view id, const Bonus (&table)[N]) {
  for (const auto& b : table)
    if (contains(id, b.pattern)) return b.value;
  return 0;
}

}  // namespace

// A plan that covers the provider but has no token, or an empty one, does not end the search: the
// configured key is still tried.
std::optional<std::string> provider_api_key(const ModelConfig& config, std::string_view provider) {
  if (auto plan = llm_client::hosted::active_plan()) {
    if (std::find(plan->providers.begin(), plan->providers.end(), provider) != plan->providers.end() &&
        plan->access_token && !plan->access_token->empty())
      return plan->access_token;
  }
  std::string configured;
  if (auto it = config.api_keys.find(std::string(provider)); it != config.api_keys.end()) configured = it->second;
  if (provider == "openrouter") {
    if (auto key = llm_client::openrouter_key(configured)) return key->first;
    return std::nullopt;
  }
  // The view points into the local string, so the key is copied out on return. A key of blanks
  // counts as no key.
  std::string_view k = helpers::trim(configured);
  if (k.empty()) return std::nullopt;
  return std::string(k);
}

// For openrouter the paid_api_key field is not consulted. For other providers a non-blank
// paid_api_key comes first, even before the hosted plan's token, and provider_api_key is only the
// fallback.
std::optional<std::string> route_api_key(const ModelConfig& config) {
  if (config.paid_provider == "openrouter") return provider_api_key(config, "openrouter");
  std::string_view k = helpers::trim(config.paid_api_key);
  if (!k.empty()) return std::string(k);
  return provider_api_key(config, config.paid_provider);
}

// The match is exact and case-sensitive. Providers without a row, such as openrouter and cerebras,
// give nullopt, which callers take as "ids carry no prefix of this provider".
std::optional<std::string> provider_model_prefix(std::string_view provider) {
  if (provider == "xai") return "x-ai/";
  if (provider == "openai") return "openai/";
  if (provider == "gemini") return "google/";
  if (provider == "mistral") return "mistralai/";
  if (provider == "anthropic") return "anthropic/";
  return std::nullopt;
}

// Only the provider's own prefix is cut, so an id meant for openrouter keeps its vendor part. For
// anthropic the dots then become dashes: "anthropic/claude-3.5-sonnet" ends as
// "claude-3-5-sonnet".
std::string native_model_id(std::string_view provider, std::string_view model) {
  std::string id(helpers::trim(model));
  if (auto prefix = provider_model_prefix(provider); prefix && id.starts_with(*prefix)) id.erase(0, prefix->size());
  if (provider == "anthropic")
    for (auto& c : id)
      if (c == '.') c = '-';
  return id;
}

std::string model_family(std::string_view model) {
  struct Row {
    std::string_view keyword;
    std::string_view family;
  };
  // Checked in this order; the first keyword found in the id wins.
  static constexpr Row kFamilies[] = {
      {"gemini", "google"},      {"gemma", "google"},        {"google/", "google"},     {"claude", "anthropic"},
      {"anthropic", "anthropic"}, {"gpt", "openai"},         {"openai/", "openai"},     {"grok", "xai"},
      {"x-ai", "xai"},           {"llama", "meta"},          {"meta-", "meta"},         {"qwen", "qwen"},
      {"qwq", "qwen"},           {"deepseek", "deepseek"},   {"mistral", "mistral"},    {"magistral", "mistral"},
      {"codestral", "mistral"},  {"devstral", "mistral"},    {"pixtral", "mistral"},    {"glm", "zhipu"},
      {"z-ai", "zhipu"},         {"kimi", "moonshot"},       {"moonshot", "moonshot"},  {"nemotron", "nvidia"},
      {"nvidia", "nvidia"},      {"phi-", "microsoft"},      {"microsoft", "microsoft"}, {"minimax", "minimax"},
      {"hermes", "nous"},
  };
  // An id with several keywords goes to the earlier row: "nvidia/llama-3.1-nemotron-70b" gives
  // "meta", because "llama" stands before "nemotron" and "nvidia".
  std::string id = llm_client::lower_unicode(model);
  for (const auto& row : kFamilies)
    if (contains(id, row.keyword)) return std::string(row.family);
  // Catches bare ids such as "o3", which hold no keyword. The size test comes first so that a lone
  // "o" or an empty id is not indexed past its end.
  if (id.size() >= 2 && id[0] == 'o' && id[1] >= '0' && id[1] <= '9') return "openai";
  // With neither separator find_first_of gives npos, and substr then returns the whole id.
  return id.substr(0, id.find_first_of(":/"));
}

// The scores are comparable only within one class. "deepseek-r1" scores 50 for reasoning, since
// the "r1" row stands before the "deepseek" row worth 35.
std::int64_t class_affinity(std::string_view model, bool vision, std::string_view cls) {
  static constexpr Bonus kCode[] = {{"coder", 60}, {"devstral", 50}, {"codestral", 50}, {"kimi", 30},
                                    {"deepseek", 30}, {"glm", 25}, {"gpt-oss", 20}, {"qwen3", 15}};
  static constexpr Bonus kQuick[] = {{"flash", 40}, {"mini", 40}, {"small", 40}, {"-8b", 40},
                                     {"-9b", 40},   {"-7b", 40},  {"gemma", 20}};
  static constexpr Bonus kCreative[] = {{"hermes", 30}, {"llama", 30}, {"kimi", 25},
                                        {"mistral", 25}, {"gemma", 20}, {"deepseek-chat", 20}};
  static constexpr Bonus kReasoning[] = {{"r1", 50},   {"thinking", 40}, {"235b", 40},     {"gpt-oss-120b", 40},
                                         {"deepseek", 35}, {"kimi", 30},  {"nemotron", 30}, {"glm", 25}};
  // Vision rests on the caller's flag alone; the id plays no part.
  if (cls == "vision") return vision ? 100 : -100;
  if (cls != "code" && cls != "quick" && cls != "creative" && cls != "reasoning") return 0;
  std::string id = llm_client::lower_unicode(model);
  if (cls == "code") return first_bonus(id, kCode);
  if (cls == "quick") return first_bonus(id, kQuick);
  if (cls == "creative") return first_bonus(id, kCreative);
  return first_bonus(id, kReasoning);
}

bool vision_by_name(std::string_view model) {
  static constexpr std::string_view kNever[] = {"o1-mini", "o3-mini", "gpt-3.5",  "gpt-oss", "3-5-haiku", "3.5-haiku",
                                                "grok-3",  "grok-code", "deepseek", "embed", "audio",     "tts"};
  static constexpr std::string_view kImages[] = {"gpt-4o", "gpt-4.1", "gpt-4-turbo", "gpt-5",   "o3",
                                                 "o4",     "claude",  "gemini",      "grok-4",  "grok-2-vision",
                                                 "vision", "-vl",     "pixtral",     "llama-4", "gemma-3",
                                                 "mistral-medium", "mistral-small-3"};
  std::string id = llm_client::lower_unicode(model);
  // The exclusions must run first, because their ids also contain image words: "o3-mini" contains
  // "o3", and "claude-3-5-haiku" contains "claude".
  for (auto w : kNever)
    if (contains(id, w)) return false;
  for (auto w : kImages)
    if (contains(id, w)) return true;
  return false;
}

// Brings different spellings of one model to one key: the part after the last slash, in lower
// case, with dashes for dots and without a trailing eight-digit date.
std::string price_key(std::string_view id) {
  std::size_t slash = id.rfind('/');
  std::string n = llm_client::lower_unicode(slash == std::string_view::npos ? id : id.substr(slash + 1));
  for (auto& c : n)
    if (c == '.') c = '-';
  std::size_t dash = n.rfind('-');
  // Only the piece after the last dash is measured, so "-20241022" is cut while "-2024-08-06"
  // stays, its last piece being just "06".
  if (dash != std::string::npos && n.size() - dash - 1 == 8) {
    bool digits = true;
    for (std::size_t i = dash + 1; i < n.size(); ++i)
      if (n[i] < '0' || n[i] > '9') digits = false;
    if (digits) n.resize(dash);
  }
  return n;
}

std::optional<std::pair<double, double>> lookup_model_price(const std::vector<llm_client::PaidModel>& models,
                                                            std::string_view model) {
  // The whole list is searched for the exact id before any key is compared; otherwise an earlier
  // entry that merely shares the key could hide the exact one.
  for (const auto& m : models)
    if (m.id == model) return std::make_pair(m.prompt_usd_per_m, m.completion_usd_per_m);
  std::string want = price_key(model);
  for (const auto& m : models)
    if (price_key(m.id) == want) return std::make_pair(m.prompt_usd_per_m, m.completion_usd_per_m);
  return std::nullopt;
}

std::pair<double, double> default_paid_prices(std::string_view provider) {
  if (provider == "mistral") return {2.0, 6.0};
  if (provider == "cerebras") return {0.85, 1.5};
  // Covers every other name, unknown or empty ones included.
  return {15.0, 75.0};
}

std::string tier_label(std::uint8_t tier) {
  if (tier == 1) return llm_client::text("tier_local");
  if (tier == 2) return llm_client::text("tier_free");
  // Any value other than 1 and 2 is labelled as paid, 0 included.
  return llm_client::text("tier_paid");
}

// An entry must equal the full id, the vendor part or the configured paid provider; a partial
// match releases nothing. A match on the paid provider releases whichever model is asked about.
bool private_model_allowed(const ModelConfig& config, std::string_view model) {
  std::string id = llm_client::lower_unicode(model);
  std::string vendor = id.substr(0, id.find('/'));
  std::string provider = llm_client::lower_unicode(config.paid_provider);
  for (const auto& entry : config.private_paid) {
    std::string_view t = helpers::trim(entry);
    // Blank entries have to be skipped: an empty one would equal an empty paid provider and so
    // release every model.
    if (t.empty()) continue;
    std::string e = llm_client::lower_unicode(t);
    if (e == id || e == vendor || e == provider) return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> provider_for_model(const ModelConfig& config,
                                                                      std::string_view model) {
  std::vector<std::string> order = {config.paid_provider, "openrouter", "openai", "anthropic",
                                    "gemini",             "xai",        "cerebras", "mistral"};
  for (const auto& p : order) {
    // openrouter is exempt from the prefix test and can take any id. Being second in the order, it
    // wins over a keyed native provider that is not the paid provider.
    if (p != "openrouter") {
      auto prefix = provider_model_prefix(p);
      if (!prefix || !model.starts_with(*prefix)) continue;
    }
    // A fitting provider without a credential is passed over and the search goes on.
    if (auto key = provider_api_key(config, p)) return std::make_pair(p, *key);
  }
  return std::nullopt;
}

ModelConfig config_for_model(const ModelConfig& config, std::string_view model) {
  ModelConfig out = config;
  if (auto found = provider_for_model(config, model)) {
    // This also switches the paid route on when the input had it off. Both key fields receive the
    // same credential, so no key of the previous provider remains in the copy.
    out.paid_enabled = true;
    out.paid_provider = found->first;
    out.paid_api_key = found->second;
    out.paid_key = found->second;
  }
  return out;
}

}  // namespace velk::router
