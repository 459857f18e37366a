#pragma once
// The chat agent's creative-app tools (zorv_show, zorv_install, zorv_guide), bound to the sandbox's
// paths, the live desktop and the tool-set installer's waiting install, and the render queue.
#include "commands/agent_connectors.hpp"

namespace velk::core {
struct AppState;
}  // namespace velk::core

namespace velk::commands {

AgentToolFn creative_tools(core::AppState& state);
// The render queue of the creative apps' export and render commands (VELK_ZORV_QUEUE); while a
// command waits, the agent's status shows its place.
agent::RenderQueue render_queue(core::AppState& state);
// After a successful shell command of the chat agent: the file a creative app's command line made
// opens in that app on the live desktop, in the background, and the answer says so.
std::function<std::optional<std::string>(std::string_view command, agent::TaskContext& ctx)> result_shower(
    core::AppState& state);

}  // namespace velk::commands
