#pragma once
// Command bodies of the model providers and the local API: get_llm_status, list_free_models,
// list_paid_models, get_model_card, test_provider_key, test_openrouter_connection,
// save_openrouter_key, start_openrouter_oauth, get_local_api_token, renew_local_api_token,
// get_rate_limits, get_limit_catalog.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

void register_provider_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
