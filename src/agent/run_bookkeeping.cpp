// The run's bookkeeping in the shared state: the reset at a task's start, the end of a run (its
// status, answer, route outcome, task note, notification and follow-ups), and the small readings
// it keeps by: the run header's notify flag, the task's title, the history budget.
#include "agent/run_steps.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "agent/after_parsers.hpp"
#include "agent/agent_texts.hpp"
#include "agent/chat_helpers.hpp"
#include "agent/sandbox_paths.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "route_store/route_judge.hpp"
#include "route_store/route_memory.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::agent::run_steps {

// Reads the pause flag inside the status update, so a pause requested while the run was still
// preparing shows as "paused" and is not overwritten by "running".
void set_running(const AgentShared& agent) {
  update_status(agent, [&](AgentStatus& s) { s.status = agent.state().pause.load() ? "paused" : "running"; });
}

// Ends the run in a fixed order: the answer step, the recorded status and answer, the "answer"
// event and the published status, then the follow-ups. Nothing happens when current() is false.
// Each follow-up tests its own condition, so a failed or cancelled run still leaves its task note.
void Run::finish(End end) {
  if (!current()) return;
  if (end.answer_step) {
    AgentStep s;
    s.step = step_;
    s.kind = "answer";
    s.thought = end.thought;
    s.tool = "final_answer";
    s.ok = true;
    s.model = answered_model_;
    s.timestamp = utc_timestamp();
    record_step(agent_, std::move(s));
  }
  if (end.status == "cancelled" && end.answer.empty()) end.answer = ui_text("task_cancelled");
  // Copied before end_run_status: once the status leaves the busy words another task may start,
  // and the shared status would then hold that task's model.
  std::string model = status_copy(agent_).model;
  std::string brief;
  std::optional<bool> important;
  // Only the presence of a valid notify value counts here, not which one it is. Without one the
  // answer stays as written, brief is empty and important stays unset. The shaping comes before
  // the recording, so the status, the event and the note all carry the shaped answer.
  if (important_flag(in_.prompt)) {
    BriefResult shaped = brief_and_importance(end.answer);
    end.answer = shaped.answer;
    brief = shaped.brief;
    important = shaped.important;
  }
  // The answer as recorded: a cancel that left processes running ends as "failed" and says so.
  end.answer = end_run_status(
      agent_, in_.run_number,
      [&](AgentStatus& s) {
        s.status = end.status;
        s.answer = end.answer;
        s.guidance = end.model_error;
        s.can_speed_up = false;
        s.brief = brief;
        s.important = important;
      },
      false);
  emit_event(agent_, "answer", nlohmann::json{{"answer", end.answer}});
  publish_status(agent_);
  route_judge::log_escalation(decision_.judge_id, end.status, decision_.tier, decision_.model, escalations_, step_);
  // What the router learns from the run: only from its own choices, and not from a cancel or a
  // model that could not be reached.
  if (!explicit_ && end.status != "cancelled" && !end.model_error && !decision_.model.empty()) {
    // A "failed" run is recorded as a miss for this model and "completed" as a hit, under the
    // effort, kind and complexity band of the decision.
    route_memory::record_outcome("chat", decision_.effort, decision_.kind,
                                 complexity_band(decision_.task_type, decision_.complexity), decision_.model,
                                 end.status == "completed");
  }
  if (ctx_->memory.finish_task_note) {
    MemoryPort::TaskNote note;
    note.id = task_note_;
    note.prompt = in_.prompt;
    note.project = in_.project_name;
    note.outcome = end.status;
    note.model = model;
    note.steps = transcript_;
    note.result = end.answer;
    note.lessons = lessons_;
    note.check = verification_log_;
    ctx_->memory.finish_task_note(note);
  }
  if (end.status != "cancelled" && in_.settings.notifications) {
    if (Notifier n = agent_.notifier()) {
      // A notifier that throws must not keep the recipe, research and document steps below from
      // running.
      try {
        n(ui_text(end.status == "completed" ? "done_title" : "stopped_title"),
          llm_client::truncate_chars(first_meaningful_line(end.answer), 180));
      } catch (...) {
      }
    }
  }
  // Only a completed run with at least three acting steps is handed on as a recipe; one with two
  // is not.
  if (end.status == "completed" && in_.settings.learning && acting_steps_ >= 3 && in_.services.hooks.learn_recipe) {
    in_.services.hooks.learn_recipe(in_.prompt, transcript_, llm_client::truncate_chars(end.answer, 1200));
  }
  if (end.status == "completed" && research_ && in_.services.show_research) in_.services.show_research(goal_, end.answer);
  // The document the task made is shown on the live desktop, unless the run already opened
  // something for the user after writing it.
  if (end.status == "completed" && !research_ && !opened_for_user_ && ctx_->desktop.open_path) {
    // The normaliser holds the sandbox by reference, which is fine because it is used only in the
    // call below and never handed to the spawned task.
    SandboxPort& sb = ctx_->sandbox;
    PathNormaliser normalise = [&sb](std::string_view p) { return normalize_sandbox_path(p, sb.resolve_path); };
    if (auto doc = last_document_path(changed_paths(written_files_, end.answer, normalise))) {
      // The task gets its own copies of the function and the path, since it may still be running
      // when this Run is gone.
      auto open = ctx_->desktop.open_path;
      util::spawn_task("open document", [open, path = *doc](std::stop_token) {
        if (auto shown = open(path); !shown) util::logf("AGENT", "Ergebnis nicht gezeigt: {}", shown.error());
      });
    }
  }
  // Done for every outcome, without waiting for the document to open.
  if (ctx_->desktop.fit_to_viewer) ctx_->desktop.fit_to_viewer();
}

// The short end of a run cancelled before its first step: the status, the answer and the task
// note; nothing of the run's later work (route log, outcome, notification, desktop) happens.
void Run::cancel_run() {
  if (!current()) return;
  std::string answer = ui_text("task_cancelled");
  // Same order as in finish: record first, then the event and the published status, both with the
  // text that end_run_status returned.
  answer = end_run_status(
      agent_, in_.run_number,
      [&](AgentStatus& s) {
        s.status = "cancelled";
        s.answer = answer;
        s.can_speed_up = false;
      },
      false);
  emit_event(agent_, "answer", nlohmann::json{{"answer", answer}});
  publish_status(agent_);
  if (ctx_->memory.finish_task_note) {
    MemoryPort::TaskNote note;
    note.id = task_note_;
    note.prompt = in_.prompt;
    note.project = in_.project_name;
    note.outcome = "cancelled";
    note.model = status_copy(agent_).model;
    note.result = answer;
    ctx_->memory.finish_task_note(note);
  }
}

}  // namespace velk::agent::run_steps

namespace velk::agent {

// The header must open the prompt and close with "]" directly before a line break; otherwise there
// is no flag. "[velk:run notify=brief; x=1]" plus a line break gives the body " notify=brief; x=1"
// after the 9 opening characters, and its first pair yields "brief". A notify pair with another
// value is skipped, and a later one can still count.
std::optional<std::string> important_flag(std::string_view prompt) {
  if (!prompt.starts_with("[velk:run")) return std::nullopt;
  auto end = prompt.find("]\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view body = prompt.substr(9, end - 9);
  for (auto pair : helpers::split_on(body, ";")) {
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (helpers::trim(pair.substr(0, eq)) != "notify") continue;
    std::string v(helpers::trim(pair.substr(eq + 1)));
    if (v == "important" || v == "brief" || v == "chat") return v;
  }
  return std::nullopt;
}

// Returns the line untrimmed, and an empty title when only blank and marker lines remain.
std::string task_title(std::string_view task) {
  std::string text = strip_route_markers(task);
  for (auto line : helpers::split_lines(text)) {
    if (helpers::trim(line).empty() || line.starts_with("[velk:")) continue;
    return std::string(line);
  }
  return {};
}

std::uint64_t history_budget(std::uint8_t tier, std::uint64_t threshold, std::optional<std::uint64_t> window,
                             std::string_view model, bool free_or_open) {
  if (tier == 1) return std::min<std::uint64_t>(threshold, 5000);
  // 120000 stands for "not set", so a threshold chosen at exactly that value is also sized by the
  // window or the model.
  if (threshold != 120000) return threshold;
  // A window of 32768 gives 19660; one of 5000 would give 3000 and is raised to 4000; from 200000
  // upwards it stays at 120000.
  if (window) return std::clamp<std::uint64_t>(*window * 6 / 10, 4000, 120000);
  if (free_or_open) return 60000;
  return model.find('/') != std::string_view::npos ? 32000 : 12000;
}

std::optional<std::uint64_t> begin_run(const AgentShared& agent, std::string_view prompt, std::uint32_t max_steps,
                                       std::string_view project_id, std::string_view project_name, std::string_view chat,
                                       bool project_private) {
  auto& st = agent.state();
  std::uint64_t run_number = 0;
  {
    // Held until the new status is stored, so a second start waits here and then finds the agent
    // busy.
    std::lock_guard start(st.start_lock);
    if (agent.is_busy()) return std::nullopt;
    st.run_private.store(project_private);
    st.cancel.store(false);
    st.pause.store(false);
    st.hold.store(false);
    // fetch_add returns the old value; the added 1 makes this the counter's new value.
    run_number = st.run_counter.fetch_add(1) + 1;
    // The result is dropped on purpose: notes left from the previous run must not reach this one.
    take_notes(agent);
    {
      std::lock_guard lock(st.history_lock);
      st.history.clear();
    }
    {
      std::unique_lock lock(st.steps_lock);
      st.steps.clear();
    }
    set_skill_scope(agent, std::nullopt);
    {
      auto& rec = undo_record();
      std::lock_guard lock(rec.mutex);
      rec.paths.clear();
      rec.run = run_number;
    }
    auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    AgentStatus fresh;
    fresh.status = "running";
    // Milliseconds, a dash and the run number, such as "1700000000000-7"; task_runner compares
    // that number before it adds costs to the status.
    fresh.run = std::to_string(now_ms) + "-" + std::to_string(run_number);
    fresh.task = std::string(prompt);
    fresh.max_steps = max_steps;
    fresh.last_thought = ui_text("reading_memory");
    fresh.project_id = std::string(project_id);
    fresh.project = std::string(project_name);
    fresh.chat = std::string(chat);
    std::unique_lock lock(st.status_lock);
    // Replaces the whole status, so no answer, cost or route of the previous run remains. Both
    // locks are released before publish_status is called.
    st.status = std::move(fresh);
  }
  publish_status(agent);
  return run_number;
}

}  // namespace velk::agent
