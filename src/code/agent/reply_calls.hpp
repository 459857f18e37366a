#pragma once
// The tool calls of one model reply in a code turn: alone, several at once, or as a team of
// sub-agents, with the follow-ups of each (background reports, the checks after a change).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/agent/context.hpp"
#include "code/tools/tool_call.hpp"
#include "settings/app_settings.hpp"

namespace velk::code::agent {

// What the turn keeps while it runs.
struct TurnState {
  std::uint32_t trim_mark = 0;
  std::uint32_t nudges = 0;
  bool narration_nudged = false;
  std::uint32_t stop_hook_count = 0;
  std::uint32_t verify_rounds = 0;
  std::optional<std::string> pending_image;
};

struct CallsOutcome {
  bool stop = false;
  bool cancelled = false;
  bool gave_up = false;
  bool final_answer = false;
};

// What the turn's reply calls lead to.
CallsOutcome run_reply_calls(TurnContext& ctx, const std::vector<tools::ToolCall>& calls, std::string_view visible,
                             std::uint32_t step, const std::string& model, TurnState& state);

// The settings as the session's host gives them (the defaults without one).
settings::AppSettings read_settings(const AgentEnv& env);

}  // namespace velk::code::agent
