#pragma once
// The project's hooks as the turn runs them, and the Stop hook (the tool-call runner starts the
// Notification hooks with `exec::notification_hook_input`).
#include <string>
#include <string_view>
#include <vector>

#include "code/agent/context.hpp"

namespace velk::code::agent {

// Runs one event's matching hook commands and merges their answers. Without hooks, or without a
// hook runner in this build, nothing runs and the answer decides nothing.
HookAnswer run_hooks(TurnContext& ctx, const std::vector<Matcher>& matchers, const Json& payload,
                     std::string_view target);

// The Stop hooks when a reply would end the turn: true when a hook does not let the agent finish
// yet (its reason is shown and goes to the model). At most three blocks per turn.
bool stop_hook(TurnContext& ctx, std::uint32_t& counter);

}  // namespace velk::code::agent
