#pragma once
// Where a model call goes and which OpenRouter key it carries. An address comes from the hosted
// plan, then the environment (VELK_<PROVIDER>_CHAT_URL), then the built-in table (net::endpoints,
// which tests point at loopback).
#include "llm_client/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::providers {

std::string chat_url(std::string_view provider);
std::optional<std::string> env_chat_url(std::string_view provider);
std::string models_url(std::string_view provider);
// The provider's own model list (the environment, then the built-in table), never the hosted plan's.
std::string own_models_url(std::string_view provider);
// The built-in chat address of a provider (no plan, no environment); empty when it has none.
std::string builtin_chat_url(std::string_view provider);
// Whether text is valid UTF-8 (environment values that are not count as unset).
bool is_valid_utf8(std::string_view text);

}  // namespace velk::providers

namespace velk::llm_client {

std::string openrouter_chat_url();
// (key, from_env)
std::optional<std::pair<std::string, bool>> openrouter_key(std::string_view configured);
LlmError missing_openrouter_key();
bool hosted_plan_covers(bool gemini);

}  // namespace velk::llm_client
