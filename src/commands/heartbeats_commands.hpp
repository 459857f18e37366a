#pragma once
// The heartbeat commands (list, save, delete, run now, started, finished) over the store of the
// application state, and the start of the heartbeat scheduler with its runner: a due heartbeat
// runs as an ordinary chat-agent task (start_agent_task) in its own chat "hb-<id>".
#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace velk::core {
class Dispatcher;
struct AppState;
}

namespace velk::commands {

struct HeartbeatRunOptions {
  std::chrono::milliseconds period{10'000};        // scheduler tick
  std::chrono::milliseconds repeat_guard{60'000};  // same heartbeat at most once per guard
  std::chrono::milliseconds poll{100};             // the wait for the agent task's end
};
// The program's options: the real values, or VELK_HEARTBEAT_TICK_MS for the tick (tests).
HeartbeatRunOptions heartbeat_run_options();

void register_heartbeats_commands(core::Dispatcher& dispatcher);

// The code command's heartbeat operations (heartbeats, heartbeat_save, heartbeat_delete,
// heartbeat_run, heartbeat_assist) over the same store and assistant as the commands.
using HeartbeatForward =
    std::function<std::expected<nlohmann::json, std::string>(std::string_view method, const nlohmann::json& params)>;
HeartbeatForward heartbeat_forward(core::AppState& state);

// Once at setup: forwards every store change as "heartbeat-event" {"kind": "changed"} and starts
// the scheduler task, whose due heartbeats the runner performs through `dispatcher`.
void start_heartbeats(core::Dispatcher& dispatcher, HeartbeatRunOptions options = heartbeat_run_options());

}  // namespace velk::commands
