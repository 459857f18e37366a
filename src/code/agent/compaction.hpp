#pragma once
// Compaction: the older part of a session's model history replaced by one summary a model writes,
// the newest entries kept. The user starts it with the operation compact; a turn compacts on its
// own when the history no longer fits.
#include <string>
#include <string_view>
#include <vector>

#include "code/agent/context.hpp"

namespace velk::code::agent {

// The instructions a turn passes: no user can type the NUL byte.
inline const std::string kAutoCompact = std::string("\0auto", 5);

// The summary and the kept tail, or why nothing was compacted.
std::expected<std::vector<HistMsg>, std::string> compact_history(TurnContext& ctx, const std::vector<HistMsg>& history,
                                                                 std::string_view instructions);

// The index where the kept tail starts, or none ("nothing to compact").
std::optional<std::size_t> compaction_cut(const std::vector<HistMsg>& history);
// The summary request's two texts: the system prompt with the focus, and the transcript.
std::pair<std::string, std::string> summary_request(const std::vector<HistMsg>& summarised, std::string_view instructions);

// The operation: refuses a missing or busy session, marks it running and starts the task.
std::expected<void, std::string> compact(const AgentEnv& env, std::string_view session_id, std::string instructions);
// The task behind it (runs on the caller's thread).
void compact_task(std::shared_ptr<TurnContext> ctx, std::vector<HistMsg> history, std::string instructions);

}  // namespace velk::code::agent
