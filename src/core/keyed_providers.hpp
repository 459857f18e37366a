#pragma once
// The providers with a stored key, for the provider configuration built from the settings.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velk::core {

// Direct providers (gemini, cerebras, mistral, github, openai, anthropic, xai) whose stored key is
// not blank, with the trimmed key, sorted by provider name. `keys` maps provider names to keys.
std::vector<std::pair<std::string, std::string>> keyed_providers(const std::map<std::string, std::string>& keys);

}  // namespace velk::core
