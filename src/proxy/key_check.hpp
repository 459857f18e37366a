#pragma once
// Checking a provider key before relying on it. The OpenRouter check asks OpenRouter about the
// key (GET /api/v1/key) and reports its label, free tier, usage and limit; every other provider's
// key is checked with one request for its model list. A check never fails as a whole: every
// outcome, a missing key and a network failure included, is a KeyCheck with a code.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm_client/client.hpp"

namespace velk::proxy {

struct KeyCheck {
  bool ok = false;
  std::optional<std::uint16_t> status;
  std::string code;
  std::string message;
  std::string key_source = "none";  // "settings", "env" or "none"
  std::optional<std::string> label;
  std::optional<bool> is_free_tier;
  std::optional<double> usage;
  std::optional<double> limit;
  std::uint64_t latency_ms = 0;
};

// The record as the window receives it, keys in declared order.
nlohmann::ordered_json key_check_to_json(const KeyCheck& check);

// The OpenRouter key check. `key` is the typed key; blank, absent or masked ("•…") tests the
// stored key (then the environment's). A check whose answer names the tier refreshes the
// client's knowledge whether the key is a free-tier key.
KeyCheck check_openrouter_key(const llm_client::ModelClient& client, std::optional<std::string> key);

struct ProviderCheckOptions {
  std::chrono::milliseconds timeout{15'000};  // the whole request
};

// The key check of any provider; "openrouter" (exactly) is the OpenRouter check above.
KeyCheck check_provider_key(const llm_client::ModelClient& client, std::string_view provider,
                            std::optional<std::string> key, const ProviderCheckOptions& options = {});

}  // namespace velk::proxy
