#pragma once
// The free route: one call on one free model (call_free_provider) and the walk over the ordered
// candidates with failover, cool-downs, rejected keys and models that refused pictures.
#include "llm_client/client.hpp"
#include "llm_client/records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::llm_client {

struct FreeCandidates {
  std::vector<std::string> ids;
  std::optional<std::uint64_t> soonest;  // seconds until the first cool-down among the dropped ends
};

FreeCandidates free_candidates(const ModelClient& client, std::string_view requested, std::string_view task_kind,
                               std::uint64_t estimate, bool needs_vision);
void set_cooldown(const ModelClient& client, std::string_view model, std::uint64_t seconds, std::string reason);
void mark_key_rejected(const ModelConfig& config, std::string_view provider);
bool key_recently_rejected(const ModelConfig& config, std::string_view provider);
std::uint64_t key_fingerprint(const ModelConfig& config, std::string_view provider);
// Forgets every rejected key (tests).
void forget_rejected_keys();

// The day-limit code and label of a free provider's gate.
std::string free_daily_code(std::string_view provider);
std::string free_gate_label(std::string_view provider);

std::expected<Completion, LlmError> call_free_provider(const ModelClient& client, const ModelConfig& config,
                                                       const std::string& model, const ChatCompletionRequest& request,
                                                       std::uint64_t max_wait_secs);

}  // namespace velk::llm_client
