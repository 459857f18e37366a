#pragma once
// The chat agent's native tool set: its 43 tool schemas with the model client's renderer, which
// turns native calls back into the agent's Thought / Action / Final Answer text. Built once; the
// task loop installs it around each model call of a task.
#include "llm_client/records.hpp"

namespace velk::agent {
const llm_client::NativeToolSet& chat_tool_set();
}  // namespace velk::agent
