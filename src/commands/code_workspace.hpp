#pragma once
// The code window's workspace services behind `code_call`: git, terminals, the MCP servers of the
// code folders, the hook runner and the sub-agent definitions.
#include "code/mod/dispatch.hpp"

namespace velk::core {
struct AppState;
class Dispatcher;
}

namespace velk::commands {

// Fills env.services.git, terminal, mcp, hooks and agents.
void add_workspace_services(code::Env& env, core::AppState& state);

// user_mcp_read, user_mcp_save (the sandbox user's own MCP file), mcp_damaged_files (the MCP files
// that do not read) and verify_setup (the check note).
void register_workspace_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
