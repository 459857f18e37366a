#pragma once
// The chat agent's helper tools as the program binds them: `delegate` hands independent parts to
// helper agents (their own model loop through the router, commands and file reads in the sandbox,
// page fetches) while the status shows the helper list; `team` answers its refusals.
#include <functional>
#include <string_view>

#include "agent/dispatcher.hpp"
#include "llm_client/client.hpp"

namespace velk::commands {

using HelperTools = std::function<agent::ToolOutcome(std::string_view tool, std::string_view input, agent::TaskContext& ctx)>;

HelperTools helper_tools(llm_client::ModelClient client);

}  // namespace velk::commands
