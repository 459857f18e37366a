#pragma once
// The code turn's neighbours in the running program: the project's hooks, the MCP servers of the
// code folders, the sub-agent definitions, folder snapshots and the verify recipes, all reached
// through the code sandbox.
#include <filesystem>
#include <memory>

#include "code/agent/context.hpp"

namespace velk::commands {

// Fills the hook, MCP, sub-agent, snapshot and recipe services of the turn.
void add_turn_services(code::agent::Services& services, std::shared_ptr<code::Sandbox> sandbox,
                       const std::filesystem::path& trust_file);

}  // namespace velk::commands
