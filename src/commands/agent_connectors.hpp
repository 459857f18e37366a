#pragma once
// The chat agent's mail and calendar tools, bound to the connectors with the task's settings copy.
#include <functional>
#include <string_view>
#include <utility>

#include "agent/dispatcher.hpp"
#include "vault/vault.hpp"

namespace velk::commands {

using AgentToolFn = std::function<agent::ToolOutcome(std::string_view tool, std::string_view input, agent::TaskContext& ctx)>;

// A neighbour's tool outcome ({text, ok}) as the agent's.
template <class Outcome>
agent::ToolOutcome agent_outcome(Outcome outcome) {
  agent::ToolOutcome out;
  out.text = std::move(outcome.text);
  out.ok = outcome.ok;
  return out;
}

// Runs mail_list, mail_read, mail_send, calendar_list and calendar_add for one task: questions go to
// the user through the run, attachments land in the sandbox, a confirmed SMTP server is kept in the
// settings of `vault`.
AgentToolFn connector_tools(vault::Vault vault);

}  // namespace velk::commands
