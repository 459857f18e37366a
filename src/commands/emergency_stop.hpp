#pragma once
// The emergency stop: ends everything the agents are doing at once and gives mouse and keyboard
// back to the user. The command `emergency_stop` and the emergency-stop hotkeys run the same stop.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velk::core {
struct AppState;
}  // namespace velk::core

namespace velk::commands {

struct StopResult {
  bool task = false;            // the chat task was active when the stop began
  std::uint64_t code = 0;       // code-session turns that were not idle
  std::uint64_t processes = 0;  // processes the tasks began (in their containers and outside) that the stop ended
  std::uint64_t survivors = 0;  // of those, still there afterwards (0: everything checked empty)
  bool session = false;         // the whole desktop session ended (a task held it), and a fresh one starts
};
// {"task", "code", "processes", "survivors", "session"}
nlohmann::ordered_json stop_result_json(const StopResult& result);

// What the stop did, in the interface language, as the notification says it: "Ended: " and what it
// ended (the chat task, code sessions, sandbox processes, the desktop session), or that nothing was
// running. The stop ends processes only; it changes no file.
std::string stop_summary(const StopResult& result);
// The notification's body: that everything is cancelled (or how many processes survived), then
// the summary; every count in the language's singular or plural form.
std::string stop_notice_body(const StopResult& result);

// In order: key capture lets go of the keys, "emergency_stop" {"phase": "start"}, every task
// container is closed (nothing new starts), every open root question is withdrawn (the service
// refuses it, the window drops it, a later answer does nothing), the chat task is cancelled (its
// open question with it), every code-session turn is stopped (its open request with it), every
// task container ends whole and is checked empty (runtime::end_all_containers: the chat task's and
// the code turns' with all they started as the sandbox user or as root, and what ended tasks left
// running), a question that came meanwhile is withdrawn too, then what the tasks began outside their
// containers ends and is checked (desktop::end_held_work: what the desktop session started while a
// task held the desktop, and every process carrying the task group; the whole desktop session, then
// started afresh in the background, when a task held it since it last started), a log line, "emergency_stop" {"phase":
// "done", "stopped": result} and the notification, shown whatever the notification switch says.
StopResult run_emergency_stop(core::AppState& state);

// The chat task's cancel, answered like the stop: "task" whether the chat task was active, "code"
// 0, "processes" what ending its container killed, "survivors" what is left there (0: checked
// empty). It answers once the container has ended; without a running task's work both counts are 0.
StopResult cancel_chat_task(core::AppState& state);

// Hands the stop to key capture's hotkeys, once at start: each press runs the stop as a task of
// its own and returns at once. From then on the end of any task's container also withdraws the
// root questions asked for it.
void start_emergency_hotkey(core::AppState& state);

}  // namespace velk::commands
