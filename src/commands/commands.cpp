#include "commands/commands.hpp"

#include "commands/chats_commands.hpp"
#include "commands/local_model_commands.hpp"
#include "commands/projects_commands.hpp"
#include "commands/provider_commands.hpp"
#include "commands/routing_commands.hpp"
#include "commands/settings_commands.hpp"
#include "core/dispatcher.hpp"

namespace velk::commands {

void register_all(core::Dispatcher& dispatcher) {
  register_chats_commands(dispatcher);
  register_local_model_commands(dispatcher);
  register_projects_commands(dispatcher);
  register_provider_commands(dispatcher);
  register_routing_commands(dispatcher);
  register_settings_commands(dispatcher);
}

}  // namespace velk::commands
