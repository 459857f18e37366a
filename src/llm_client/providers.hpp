#pragma once
// The cloud model providers and what model ids say: the provider of a free-route id, base name,
// version, family, preview and uncensored markers, strength and candidate score.
#include "llm_client/client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::providers {

struct ProviderInfo {
  std::string_view id;
  std::string_view label;
  bool free;
};

// The eight providers in their fixed order.
const ProviderInfo (&provider_table())[8];
const ProviderInfo* parse_provider(std::string_view name);

std::pair<std::string, std::string> split_free_model_id(std::string_view model);
std::string model_base_name(std::string_view model);

struct ModelVersion {
  std::size_t start;
  std::size_t end;
  double value;
};
std::optional<ModelVersion> model_version(std::string_view name);
std::optional<std::string> model_family_key(std::string_view model);
bool is_preview_model(std::string_view model);
bool is_uncensored_model(std::string_view model);
std::int64_t model_strength(std::string_view model);
std::int64_t candidate_score(const llm_client::FreeModel& model, std::string_view task_kind, std::uint32_t rpd);
bool allows_long_history(std::string_view model);
std::string chat_model_value(std::string_view choice);

}  // namespace velk::providers

namespace velk::llm_client {
bool is_free_route_id(std::string_view model);
}  // namespace velk::llm_client
