#pragma once
// The program's sandbox as the code operations, terminals and MCP servers see it: scripts as the
// user velk through the command road, files through the sandbox's own file operations, and long
// programs started through the active runtime with pipes.
#include <memory>

#include "code/mod/sandbox.hpp"
#include "sandbox/state.hpp"

namespace velk::code {

std::shared_ptr<Sandbox> program_sandbox(sandbox::SandboxHandle handle);

}  // namespace velk::code
