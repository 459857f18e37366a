#pragma once
// Command bodies of model routing: test_routing, get_tier_availability, get_spend_status,
// route_learned, forget_route_learned, get_model_watch, check_models_now, chat_models.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

void register_routing_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
