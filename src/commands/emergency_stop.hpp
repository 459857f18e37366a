#pragma once
// The emergency stop: ends everything the agents are doing at once and gives mouse and keyboard
// back to the user. The command `emergency_stop` and the emergency-stop hotkeys run the same stop.
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velk::core {
struct AppState;
}  // namespace velk::core

namespace velk::commands {

struct StopResult {
  bool task = false;           // the chat task was active when the stop began
  std::uint64_t code = 0;      // code-session turns that were not idle
  std::uint64_t processes = 0;  // marked sandbox processes killed
};
// {"task", "code", "processes"}
nlohmann::ordered_json stop_result_json(const StopResult& result);

// The script that kills every sandbox process whose environment holds VELK_AGENT_RUN=1 and prints
// how many it killed.
std::string_view emergency_kill_script();
// The printed count: digits with one optional leading "+" and white space around; else 0.
std::uint64_t killed_count(std::string_view output);

// In order: key capture lets go of the keys, "emergency_stop" {"phase": "start"}, the chat task is
// cancelled, every code-session turn is stopped, the marked sandbox processes are killed (as root,
// so work the agent handed to root ends too), a log line, "emergency_stop" {"phase": "done",
// "stopped": result} and the notification, shown whatever the notification switch says.
StopResult run_emergency_stop(core::AppState& state);

// Hands the stop to key capture's hotkeys, once at start: each press runs the stop as a task of
// its own and returns at once.
void start_emergency_hotkey(core::AppState& state);

}  // namespace velk::commands
