#pragma once
// What routing reads from a model id and which provider and key serve it: provider prefixes and
// native ids, vendor families, class fit, image input by name, price keys and lookups, tier
// labels, private-project release, the provider choice and the key lookups. Pure functions over
// the configuration; the model client's routes and the router both use them.
#include "llm_client/client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::router {

using llm_client::ModelConfig;

// The provider's credential: the hosted plan's while it covers the provider, else the configured
// key (OpenRouter also from the environment); none when there is none.
std::optional<std::string> provider_api_key(const ModelConfig& config, std::string_view provider);
// The key of the paid route.
std::optional<std::string> route_api_key(const ModelConfig& config);

std::optional<std::string> provider_model_prefix(std::string_view provider);
std::string native_model_id(std::string_view provider, std::string_view model);
// Vendor family in lower case ("google", "openai", ...); an unknown id gives its first segment.
std::string model_family(std::string_view model);
// Fit of a model for a class ("code", "quick", "creative", "reasoning", "vision").
std::int64_t class_affinity(std::string_view model, bool vision, std::string_view cls);
bool vision_by_name(std::string_view model);

std::string price_key(std::string_view model);
// (input, output) in US dollars per million tokens.
std::optional<std::pair<double, double>> lookup_model_price(const std::vector<llm_client::PaidModel>& models,
                                                            std::string_view model);
// Prices of a paid model the catalogue does not list, by the paid provider.
std::pair<double, double> default_paid_prices(std::string_view provider);

// "Local", "Free" or "Paid" in the interface language.
std::string tier_label(std::uint8_t tier);

bool private_model_allowed(const ModelConfig& config, std::string_view model);

// The provider (and its credential) that serves a model id: the paid provider first, then
// openrouter, openai, anthropic, gemini, xai, cerebras, mistral.
std::optional<std::pair<std::string, std::string>> provider_for_model(const ModelConfig& config,
                                                                      std::string_view model);
// A copy of the configuration set up to call that provider (unchanged when there is none).
ModelConfig config_for_model(const ModelConfig& config, std::string_view model);

}  // namespace velk::router
