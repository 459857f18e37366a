#include "commands/emergency_stop.hpp"

#include <charconv>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent_texts.hpp"
#include "agent/run_state.hpp"
#include "core/app_state.hpp"
#include "events/events.hpp"
#include "helpers/unicode.hpp"
#include "key_capture/key_capture.hpp"
#include "sandbox/detect.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::commands {
namespace {

bool task_active(std::string_view word) {
  return word == "running" || word == "asking" || word == "paused" || word == "planning";
}

// Every code-session runner gets its stop flag and loses its open question; the ones that were
// not idle are counted.
std::uint64_t stop_code_turns(core::AppState& state) {
  std::uint64_t busy = 0;
  for (const auto& run : state.code_sessions.live_runs()) {
    if (run->busy()) ++busy;
    run->cancel_and_drop();
  }
  return busy;
}

// The script runs as root and then as the sandbox user: root's commands hold no power to read
// another user's process environment, so each finds the marked work of its own user, the agent's
// own commands and what it handed to root alike.
std::uint64_t kill_marked_processes(core::AppState& state) {
  if (!sandbox::is_ready(state.sandbox)) return 0;
  constexpr auto kLimit = std::chrono::seconds(15);
  std::uint64_t killed = 0;
  for (const char* user : {"root", "velk"}) {
    auto out = sandbox_channel::run(user, emergency_kill_script(), kLimit);
    if (!out) {
      util::logf("STOP", "as {}: {}", user, out.error());
      continue;
    }
    if (out->code == 0) killed += killed_count(out->stdout_text);
  }
  return killed;
}

void emit_phase(nlohmann::json payload) {
  try {
    events::emit("emergency_stop", payload);
  } catch (...) {
    // The stop goes on whether or not the window hears of it.
  }
}

}  // namespace

nlohmann::ordered_json stop_result_json(const StopResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["task"] = r.task;
  o["code"] = r.code;
  o["processes"] = r.processes;
  return o;
}

std::string_view emergency_kill_script() {
  // A shell's mark is exported, not in its own process environment: a child it forked shows the
  // mark only once it has started its program. So the scan repeats after a pause until a pass
  // after the first finds nothing (five passes at most).
  return "n=0; i=0; while :; do m=0; for p in /proc/[0-9]*; do grep -qsxz VELK_AGENT_RUN=1 $p/environ && "
         "kill -KILL ${p#/proc/} 2>/dev/null && m=$((m+1)); done; n=$((n+m)); i=$((i+1)); "
         "[ $m -eq 0 ] && [ $i -ge 2 ] && break; [ $i -ge 5 ] && break; sleep 0.2; done; echo $n\n";
}

std::uint64_t killed_count(std::string_view output) {
  std::string_view t = helpers::trim(output);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return n;
}

StopResult run_emergency_stop(core::AppState& state) {
  key_capture::release_keys();
  emit_phase(nlohmann::json{{"phase", "start"}});

  StopResult r;
  r.task = task_active(agent::status_copy(state.agent).status);
  agent::cancel_task(state.agent);
  r.code = stop_code_turns(state);
  r.processes = kill_marked_processes(state);
  util::logf("STOP", "task {} · code sessions {} · processes {}", r.task ? "true" : "false", r.code, r.processes);

  emit_phase(nlohmann::json{{"phase", "done"}, {"stopped", nlohmann::json(stop_result_json(r))}});
  const std::string title = agent::ui_text("stop_title");
  const std::string body = agent::ui_text("stop_body");
  if (state.show_notification) {
    try {
      state.show_notification(title, body);
    } catch (const std::exception& e) {
      util::logf("NOTIFY", "{}", e.what());
    }
  } else {
    util::logf("NOTIFY", "{}: {}", title, body);
  }
  return r;
}

void start_emergency_hotkey(core::AppState& state) {
  core::AppState* shared = &state;
  key_capture::start_hotkey_at_setup([shared] {
    util::spawn_task("emergency-stop", [shared](std::stop_token) { run_emergency_stop(*shared); });
  });
}

}  // namespace velk::commands
