#pragma once
// Model calls beside and after a chat task: the side question answered while the task runs (it
// never enters the task's conversation) and the next-request suggestions after it ended. Both keep
// to the running task's private rule.
#include <expected>
#include <string>
#include <string_view>

#include "agent/run_state.hpp"
#include "agent/services.hpp"
#include "llm_client/client.hpp"

namespace velk::agent {

// The answer to a side question about the running task, or the failure text ("empty question",
// the localized "No task is running.", or the model call's error).
std::expected<std::string, std::string> side_answer(const AgentShared& agent, const llm_client::ModelClient& client,
                                                    std::string_view question);

// Follow-up labels and, when they leave room, a short model request; emits "suggestions" once
// when the list is not empty. Called inside the run's own task scope, whose private mark the
// request keeps.
void suggest_next_requests(const AgentStatus& final_status, std::string_view title, std::string_view chat,
                           const AgentShared& agent, const llm_client::ModelClient& client);

// Opens browser tabs on the live desktop for the given new-tab addresses (checked and encoded).
using OpenTabs = std::function<std::expected<void, std::string>(const std::vector<std::string>& tab_addresses)>;
inline constexpr std::uint16_t kSandboxDevtoolsPort = 19223;

// After a research task: writes the answer page into ~/Recherche and opens the cited sources (at
// most 12, http and https only) and the page. The addresses it asked to open, in order; failures
// only reach the log.
std::vector<std::string> show_research_sources(const SandboxPort& sandbox, const OpenTabs& open_tabs, std::string_view task,
                                               std::string_view answer);

}  // namespace velk::agent
