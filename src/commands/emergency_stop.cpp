#include "commands/emergency_stop.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_texts.hpp"
#include "agent/run_state.hpp"
#include "core/app_state.hpp"
#include "desktop/held.hpp"
#include "desktop/root.hpp"
#include "desktop/session.hpp"
#include "desktop/status.hpp"
#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "i18n/plural.hpp"
#include "key_capture/key_capture.hpp"
#include "runtime/container.hpp"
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

// The text of `one` or of `many` by the language's plural rules, "{0}" the count.
std::string counted_text(std::uint64_t n, const char* one, const char* many) {
  return agent::ui_text(i18n::plural_one(n, i18n::current_language()) ? one : many, {std::to_string(n)});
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
  o["survivors"] = r.survivors;
  o["session"] = r.session;
  return o;
}

std::string stop_summary(const StopResult& r) {
  std::vector<std::string> parts;
  if (r.task) parts.push_back(agent::ui_text("stop_part_task"));
  const auto counted = [&parts](std::uint64_t n, const char* one, const char* many) {
    if (n > 0) parts.push_back(counted_text(n, one, many));
  };
  counted(r.code, "stop_part_code_one", "stop_part_code");
  counted(r.processes, "stop_part_processes_one", "stop_part_processes");
  if (r.session) parts.push_back(agent::ui_text("stop_part_session"));
  if (parts.empty()) return agent::ui_text("stop_ended_nothing");
  const std::string sep = agent::ui_text("stop_sep");
  std::string list = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) list += sep + parts[i];
  return agent::ui_text("stop_ended", {list});
}

std::string stop_notice_body(const StopResult& r) {
  // "Everything is cancelled" only when every container was checked empty; then what it ended.
  return (r.survivors == 0 ? agent::ui_text("stop_body")
                           : counted_text(r.survivors, "stop_body_survivors_one", "stop_body_survivors")) +
         "\n" + stop_summary(r);
}

StopResult run_emergency_stop(core::AppState& state) {
  key_capture::release_keys();
  emit_phase(nlohmann::json{{"phase", "start"}});

  // Closed first: from here on no task starts a process, in whatever state it is. Then every open
  // root question is withdrawn, in the root service and in the window, before a yes can reach it:
  // each was asked for a task that this stop ends.
  desktop::stop_begins();
  for (const auto& box : runtime::live_containers()) box->close();
  const auto every = [](std::string_view) { return true; };
  desktop::withdraw_root_questions(state.desktop, every);
  StopResult r;
  r.task = task_active(agent::status_copy(state.agent).status);
  agent::cancel_task(state.agent);
  r.code = stop_code_turns(state);
  // Every task's container ends whole and is checked empty: the chat task's, the code turns',
  // and those that tasks which already ended left running.
  const runtime::ContainerEnd end = runtime::end_all_containers();
  // A question that came while the containers ended was asked for one of them too.
  desktop::withdraw_root_questions(state.desktop, every);
  // A session on its way up while a task holds the desktop (its predecessor replaced, or started
  // for the task) is the tasks' too: the end below ends what there is of it, and the start under
  // way brings the fresh one. The stop has ended the session the user had all the same.
  const std::string desktop_state = desktop::status(state.desktop).state;
  const bool replacing = (desktop_state == "starting" || desktop_state == "installing") && desktop::desktop_held();
  // Then what a task began outside its container: what the session started while a task held the
  // desktop, and whatever carries the task group wherever it got to. A survivor there is reported.
  const desktop::HeldEnd outside = desktop::end_held_work();
  // The whole session ended with them: the user gets a fresh one.
  if (outside.session) desktop::start_fresh(state.desktop);
  r.processes = end.ended + outside.ended;
  r.survivors = end.survivors + outside.survivors;
  r.session = outside.session || replacing;
  util::logf("STOP", "task {} · code sessions {} · processes {}", r.task ? "true" : "false", r.code, r.processes);
  if (r.survivors > 0) util::logf("STOP", "{} Prozesse der Aufgaben überleben den Notstopp", r.survivors);

  emit_phase(nlohmann::json{{"phase", "done"}, {"stopped", nlohmann::json(stop_result_json(r))}});
  const std::string title = agent::ui_text("stop_title");
  const std::string body = stop_notice_body(r);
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

StopResult cancel_chat_task(core::AppState& state) {
  StopResult r;
  r.task = task_active(agent::status_copy(state.agent).status);
  agent::cancel_task(state.agent);
  // The answer comes once everything the task started has ended and its container is checked.
  if (auto end = agent::end_task_work(state.agent)) {
    r.processes = end->ended;
    r.survivors = end->survivors;
  }
  return r;
}

void start_emergency_hotkey(core::AppState& state) {
  core::AppState* shared = &state;
  // Whatever ends a task's container (its cancel, a code turn's abort, this stop) withdraws the root
  // questions asked for it as its end begins.
  runtime::add_container_end_listener([shared](const std::string& id) {
    desktop::withdraw_root_questions(shared->desktop, [&id](std::string_view container) { return container == id; });
    desktop::let_go_of_desktop();
  });
  // A task holds the desktop from its start until no task runs: what the session starts meanwhile
  // is the tasks' (see desktop/held.hpp).
  runtime::add_container_start_listener([](const std::string&) { desktop::take_desktop(); });
  runtime::add_container_free_listener([](const std::string&) { desktop::let_go_of_desktop(); });
  key_capture::start_hotkey_at_setup([shared] {
    util::spawn_task("emergency-stop", [shared](std::stop_token) { run_emergency_stop(*shared); });
  });
}

}  // namespace velk::commands
