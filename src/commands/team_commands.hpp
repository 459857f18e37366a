#pragma once
// The chat agent's helper tools as the program binds them: `delegate` hands independent parts to
// helper agents (their own model loop through the router, commands and file reads in the sandbox,
// page fetches) while the status shows the helper list; `team` runs a plan of parts in waves that
// the needs allow, helpers reaching the coordinator through the mailbox in the sandbox.
#include <functional>
#include <string_view>

#include "agent/dispatcher.hpp"
#include "llm_client/client.hpp"

namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

using HelperTools = std::function<agent::ToolOutcome(std::string_view tool, std::string_view input, agent::TaskContext& ctx)>;

HelperTools helper_tools(llm_client::ModelClient client);

// `stop_helper`: sets the stop flag of a helper of the running team or delegate call; false when
// none runs.
void register_team_commands(core::Dispatcher& d);

}  // namespace velk::commands
