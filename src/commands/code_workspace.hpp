#pragma once
// The code window's workspace services behind `code_call`: git, terminals, the MCP servers of the
// code folders, the hook runner and the sub-agent definitions.
#include "code/mod/dispatch.hpp"

namespace velk::core {
struct AppState;
}

namespace velk::commands {

// Fills env.services.git, terminal, mcp, hooks and agents.
void add_workspace_services(code::Env& env, core::AppState& state);

}  // namespace velk::commands
