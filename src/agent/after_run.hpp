#pragma once
// Model calls beside and after a chat task: the side question answered while the task runs (it
// never enters the task's conversation) and the next-request suggestions after it ended. Both keep
// to the running task's private rule.
#include <expected>
#include <string>
#include <string_view>

#include "agent/run_state.hpp"
#include "llm_client/client.hpp"

namespace velk::agent {

// The answer to a side question about the running task, or the failure text ("empty question",
// the localized "No task is running.", or the model call's error).
std::expected<std::string, std::string> side_answer(const AgentShared& agent, const llm_client::ModelClient& client,
                                                    std::string_view question);

// Follow-up labels and, when they leave room, a short model request; emits "suggestions" once
// when the list is not empty.
void suggest_next_requests(const AgentStatus& final_status, std::string_view title, std::string_view chat,
                           const AgentShared& agent, const llm_client::ModelClient& client);

}  // namespace velk::agent
