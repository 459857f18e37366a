#pragma once
// The model client works from its own configuration record instead of reading the settings on
// every call; apply_client_config brings that record in line with the settings record.
#include <optional>

#include "llm_client/client.hpp"
#include "settings/ai_plan.hpp"
#include "settings/app_settings.hpp"

namespace velk::core {

// Rebuilds `config` from the settings: copies, trims and normalises, builds the provider key
// table, picks the key of paid calls, and applies the hosted plan's rules and the preferred
// model's rule. Reads the process-wide hosted-plan flag and the cached hosted plan; sets the
// native tool switch. The caller holds the write lock of `config`. Cannot fail.
void apply_client_config(llm_client::ClientConfig& config, const settings::AppSettings& settings);

// The same with the hosted-plan flag and the plan copy given, so the rules can be checked
// without the process-wide plan; touches no process-wide value.
void apply_client_config(llm_client::ClientConfig& config, const settings::AppSettings& settings, bool plan_flag,
                         const std::optional<velk_ai::AiPlan>& plan);

// The local model server's address as the client uses it: trimmed, without trailing "/" and
// without a trailing "/v1"; empty gives "http://localhost:11434".
std::string normalize_ollama_base_url(std::string_view url);

// A model id's vendor family in lower case ("google" for Gemini and Gemma models, "openai" for
// GPT and o-series ids, ...); an unknown id gives its own first segment.
std::string model_family(std::string_view model);

}  // namespace velk::core
