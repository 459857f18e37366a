/*
 * Gathers the command registration of the domains in one place, so that the program can fill a
 * dispatcher with a single call. Each domain keeps its handlers in its own source and receives the
 * same dispatcher by reference; nothing is returned, so no result is checked between the steps.
 */
#include "commands/commands.hpp"

#include "commands/agent_commands.hpp"
#include "commands/chat_mcp_commands.hpp"
#include "commands/chats_commands.hpp"
#include "commands/cloud_commands.hpp"
#include "commands/sync_commands.hpp"
#include "commands/connectors_commands.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/heartbeats_commands.hpp"
#include "commands/team_commands.hpp"
#include "commands/code_commands.hpp"
#include "commands/code_drafts_commands.hpp"
#include "commands/code_workspace.hpp"
#include "commands/local_model_commands.hpp"
#include "commands/mesh_commands.hpp"
#include "commands/media_commands.hpp"
#include "commands/memory_commands.hpp"
#include "commands/projects_commands.hpp"
#include "commands/provider_commands.hpp"
#include "commands/provision_commands.hpp"
#include "commands/report_commands.hpp"
#include "commands/routing_commands.hpp"
#include "commands/sandbox_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/toolsets_commands.hpp"
#include "commands/update_commands.hpp"
#include "commands/skills_commands.hpp"
#include "commands/speech_commands.hpp"
#include "core/dispatcher.hpp"

namespace velk::commands {

// A new domain needs its header above and a call here, otherwise its commands stay out of the
// dispatcher.
void register_all(core::Dispatcher& dispatcher) {
  register_agent_commands(dispatcher);
  register_chats_commands(dispatcher);
  register_chat_mcp_commands(dispatcher);
  register_cloud_commands(dispatcher);
  register_mesh_commands(dispatcher);
  // Binds services instead of registering commands, and runs after both the cloud and the mesh
  // registration; the sync binding likewise follows its own registration.
  bind_cloud_services(dispatcher);
  register_sync_commands(dispatcher);
  bind_sync_services(dispatcher);
  register_connectors_commands(dispatcher);
  register_desktop_commands(dispatcher);
  register_code_commands(dispatcher);
  register_code_drafts_commands(dispatcher);
  // Installs just the dispatcher commands of the workspace. The services behind env.services are
  // filled separately by add_workspace_services, for each Env.
  register_workspace_commands(dispatcher);
  register_local_model_commands(dispatcher);
  register_projects_commands(dispatcher);
  register_provider_commands(dispatcher);
  register_provision_commands(dispatcher);
  register_report_commands(dispatcher);
  register_routing_commands(dispatcher);
  register_sandbox_commands(dispatcher);
  register_settings_commands(dispatcher);
  register_update_commands(dispatcher);
  register_speech_commands(dispatcher);
  register_media_commands(dispatcher);
  register_toolsets_commands(dispatcher);
  register_memory_commands(dispatcher);
  register_skills_commands(dispatcher);
  register_heartbeats_commands(dispatcher);
  register_team_commands(dispatcher);
}

}  // namespace velk::commands
