/*
 * Reads and changes the state that the threads around one agent share, and turns it into JSON
 * events for the window. Status, steps, notes, records and the open question each have a lock, and
 * these are taken one after another, not nested; events go out after the locks are released. A
 * question travels through an AnswerChannel: ask_user publishes it and waits, and answer_question,
 * cancel_task or a newer question wakes it. A run finishes through end_run_status, which ends
 * leftover work, files a record and only then changes the live status.
 */
#include "agent/run_state.hpp"

#include <charconv>

#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <thread>

#include "agent/agent_texts.hpp"
#include "llm_client/messages.hpp"
#include "util/log.hpp"

namespace velk::agent {
namespace {

// JSON has no NaN or infinity, so such a value becomes null.
nlohmann::ordered_json finite(double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(); }

// An empty optional becomes null, so the key is still present and a reader need not tell "absent"
// from "not set".
template <class T, class F>
nlohmann::ordered_json opt(const std::optional<T>& v, F&& f) {
  return v ? nlohmann::ordered_json(f(*v)) : nlohmann::ordered_json();
}

// Cuts spaces, tabs and line ends from both ends. For "  hi \n" the first kept index is 2 and the
// last is 3, so two characters remain; text made of whitespace alone gives an empty string.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

nlohmann::ordered_json route_json(const router::RouteDecision& r) { return router::decision_to_json(r); }

// Most keys are always written, with null for a value that is not set. The exceptions are
// cost_assumed, notify, brief, important and helpers, which are left out when there is nothing to
// say, so readers must cope with their absence.
nlohmann::ordered_json status_json(const AgentStatus& s) {
  nlohmann::ordered_json j;
  j["status"] = s.status;
  j["run"] = s.run;
  j["task"] = s.task;
  j["step"] = s.step;
  j["max_steps"] = s.max_steps;
  j["last_thought"] = s.last_thought;
  j["answer"] = s.answer;
  j["guidance"] = opt(s.guidance, [](const std::string& v) { return v; });
  j["model"] = s.model;
  j["lessons_written"] = s.lessons_written;
  j["task_note"] = s.task_note;
  j["route"] = s.route ? route_json(*s.route) : nlohmann::ordered_json();
  j["project_id"] = s.project_id;
  j["project"] = s.project;
  j["chat"] = s.chat;
  if (s.verification) {
    nlohmann::ordered_json v;
    v["cycle"] = s.verification->cycle;
    v["total"] = s.verification->total;
    v["state"] = s.verification->state;
    v["note"] = s.verification->note;
    j["verification"] = std::move(v);
  } else {
    j["verification"] = nullptr;
  }
  j["question"] = opt(s.question, [](const std::string& v) { return v; });
  j["question_kind"] = opt(s.question_kind, [](const std::string& v) { return v; });
  if (s.context) {
    nlohmann::ordered_json c;
    c["limit"] = s.context->limit;
    c["system"] = s.context->system;
    c["conversation"] = s.context->conversation;
    c["tools"] = s.context->tools;
    c["summary"] = s.context->summary;
    c["memory"] = s.context->memory;
    c["skills"] = s.context->skills;
    c["mcp"] = s.context->mcp;
    j["context"] = std::move(c);
  } else {
    j["context"] = nullptr;
  }
  j["tokens"] = s.tokens;
  j["undo_files"] = s.undo_files;
  j["talk_task"] = opt(s.talk_task, [](const std::string& v) { return v; });
  j["can_speed_up"] = s.can_speed_up;
  j["cost_usd"] = finite(s.cost_usd);
  if (s.cost_assumed) j["cost_assumed"] = true;
  j["models"] = s.models;
  j["prompt_tokens"] = s.prompt_tokens;
  j["cached_tokens"] = s.cached_tokens;
  if (!s.notify.empty()) j["notify"] = s.notify;
  if (!s.brief.empty()) j["brief"] = s.brief;
  // Tests whether a value is set, not what it is: one that is set is written whatever it holds.
  if (s.important) j["important"] = *s.important;
  j["advisor_calls"] = s.advisor_calls;
  j["advisor_cost_usd"] = finite(s.advisor_cost_usd);
  if (!s.helpers.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& h : s.helpers) {
      nlohmann::ordered_json e;
      e["task"] = h.task;
      e["state"] = h.state;
      e["line"] = h.line;
      e["step"] = h.step;
      e["started"] = h.started;
      e["cost_usd"] = finite(h.cost_usd);
      list.push_back(std::move(e));
    }
    j["helpers"] = std::move(list);
  }
  return j;
}

nlohmann::ordered_json step_json(const AgentStep& s) {
  nlohmann::ordered_json j;
  j["step"] = s.step;
  j["kind"] = s.kind;
  j["thought"] = s.thought;
  j["tool"] = s.tool;
  j["input"] = s.input;
  j["output"] = s.output;
  j["ok"] = s.ok;
  j["model"] = s.model;
  // The answer that proposed the step came from a peer on the compute mesh.
  j["peer"] = s.model.starts_with("mesh:");
  j["timestamp"] = s.timestamp;
  return j;
}

// Seconds and milliseconds come from the same clock reading, so they cannot disagree across a
// second's edge. The fields are padded to a fixed width, for example 7 ms as ".007" and tm_mon 0
// as "01", and the offset is constant because gmtime_r gives UTC.
std::string utc_timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// ---- AgentShared ------------------------------------------------------------------------------

bool is_busy_word(std::string_view w) { return w == "running" || w == "waiting" || w == "paused" || w == "asking"; }

// Goes by the status word alone; a word outside the four in is_busy_word, such as "failed" or
// "cancelled", counts as not busy.
bool AgentShared::is_busy() const {
  std::shared_lock lock(state_->status_lock);
  return is_busy_word(state_->status.status);
}

std::filesystem::path AgentShared::current_vault_dir() const { return state_->memory.current_vault_dir(); }

void AgentShared::set_vault_dir(std::filesystem::path folder) const { state_->memory.set_vault_dir(std::move(folder)); }

// Const although it replaces the notifier: the handle itself does not change, only the state
// behind it.
void AgentShared::set_notifier(Notifier notifier) const {
  std::unique_lock lock(state_->notifier_lock);
  state_->notifier = std::move(notifier);
}

// Returns a copy, so the caller runs the notifier without holding the lock.
Notifier AgentShared::notifier() const {
  std::shared_lock lock(state_->notifier_lock);
  return state_->notifier;
}

void AgentShared::set_emitter(Emitter emitter) const {
  std::unique_lock lock(state_->slot_lock);
  state_->event_slot = std::move(emitter);
}

AgentShared new_agent_shared(std::filesystem::path memory_vault) {
  AgentShared agent;
  agent.set_vault_dir(std::move(memory_vault));
  return agent;
}

// ---- operations ---------------------------------------------------------------------------------

void emit_event(const AgentShared& agent, std::string_view kind, const nlohmann::json& data) {
  Emitter emitter;
  {
    // The emitter is copied under the lock and called after it is released, so a slow emitter, or
    // one that calls set_emitter, does not block on this lock.
    std::shared_lock lock(agent.state().slot_lock);
    emitter = agent.state().event_slot;
  }
  if (!emitter) return;  // no window yet: dropped
  // An exception from the emitter is dropped, so a failed event cannot end the run that reported
  // it.
  try {
    emitter(kind, data);
  } catch (...) {
  }
}

AgentStatus status_copy(const AgentShared& agent) {
  std::shared_lock lock(agent.state().status_lock);
  return agent.state().status;
}

std::vector<AgentStep> steps_copy(const AgentShared& agent) {
  std::shared_lock lock(agent.state().steps_lock);
  return agent.state().steps;
}

// Takes its own copy of the status, so it must not be called while status_lock is held. If another
// thread changes the status between an update and this copy, the newer state is what goes out.
void publish_status(const AgentShared& agent) {
  AgentStatus copy = status_copy(agent);
  emit_event(agent, "status", nlohmann::json(status_json(copy)));
}

void update_status(const AgentShared& agent, const std::function<void(AgentStatus&)>& change, bool publish) {
  {
    // The change runs under the exclusive lock, which is not recursive: it must be short and must
    // not call status_copy, is_busy or update_status on the same agent, or it would deadlock.
    std::unique_lock lock(agent.state().status_lock);
    change(agent.state().status);
  }
  if (publish) publish_status(agent);
}

std::string end_run_status(const AgentShared& agent, std::uint64_t number,
                           const std::function<void(AgentStatus&)>& change, bool publish) {
  // Applies the change to a copy to learn how the run will end before anyone sees it. The same
  // change runs again on the record and on the live status, so it must give the same result each
  // time and have no effect beyond the status it is handed.
  AgentStatus probe = status_copy(agent);
  change(probe);
  std::optional<WorkEnd> work;
  // A cancelled run is over only when everything it started is: the end is checked, not assumed.
  if (probe.status == "cancelled") work = end_task_work(agent);
  {
    // Cleared only after the cancelled case above has used it. For any other end the function is
    // dropped without being called, so a later cancel cannot reach the work of a finished run.
    std::lock_guard lock(agent.state().work_lock);
    agent.state().end_work = nullptr;
  }
  std::function<void(AgentStatus&)> final_change = change;
  // With two survivors, a run that asked for "cancelled" ends as "failed" and its answer is the
  // note with the number 2. No registered work, or no survivors, leaves the change as it was
  // passed in.
  if (work && work->survivors > 0) {
    const std::string note = ui_text("task_cancel_survivors", {std::to_string(work->survivors)});
    // Holds the caller's change by reference, which works because final_change is not used beyond
    // this function.
    final_change = [&change, note](AgentStatus& s) {
      change(s);
      s.status = "failed";
      s.answer = note;
    };
  }
  // The record is stored before the live status changes, so a reader who sees the run ended can
  // already find it by number.
  RunRecord record;
  record.number = number;
  // Copied afresh, since the status may have moved on while the work was being ended.
  record.status = status_copy(agent);
  final_change(record.status);
  const std::string answer = record.status.answer;
  record.steps = steps_copy(agent);
  {
    std::lock_guard lock(agent.state().records_lock);
    // Holds the 16 newest records; adding a seventeenth drops the oldest from the front.
    auto& records = agent.state().records;
    records.push_back(std::move(record));
    while (records.size() > 16) records.pop_front();
  }
  update_status(agent, final_change, publish);
  return answer;
}

std::optional<RunRecord> run_record(const AgentShared& agent, std::uint64_t number) {
  // Searches from the newest record back, so the latest wins if a number occurs twice. A run that
  // has already been dropped from the list gives nullopt.
  std::lock_guard lock(agent.state().records_lock);
  for (auto it = agent.state().records.rbegin(); it != agent.state().records.rend(); ++it)
    if (it->number == number) return *it;
  return std::nullopt;
}

// Takes the digits after the last dash: "abc-12" gives 12. No dash, nothing after it, trailing
// characters as in "abc-12x", or a number too large for 64 bits all give 0, so 0 serves as "no
// number".
std::uint64_t run_number_of(std::string_view run_id) {
  auto dash = run_id.rfind('-');
  if (dash == std::string_view::npos) return 0;
  std::uint64_t n = 0;
  auto digits = run_id.substr(dash + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() ? n : 0;
}

void set_status(const AgentShared& agent, std::string_view word) {
  update_status(agent, [&](AgentStatus& s) { s.status = std::string(word); });
}

// The step is stored before its event goes out, so whoever reacts to the event finds it in
// steps_copy. The run's name is added from the status because the step does not carry it.
void record_step(const AgentShared& agent, AgentStep step) {
  {
    std::unique_lock lock(agent.state().steps_lock);
    agent.state().steps.push_back(step);
  }
  nlohmann::ordered_json j = step_json(step);
  {
    std::shared_lock lock(agent.state().status_lock);
    j["run"] = agent.state().status.run;
  }
  emit_event(agent, "step", nlohmann::json(j));
}

void emit_step_begin(const AgentShared& agent, std::string_view tool, std::string_view input, std::uint32_t step) {
  // Judged on the full input; only the text sent to the window is cut to 300 characters.
  risk::Risk r = action_class(tool, input);
  std::string run;
  {
    std::shared_lock lock(agent.state().status_lock);
    run = agent.state().status.run;
  }
  nlohmann::ordered_json j;
  j["run"] = run;
  j["step"] = step;
  j["tool"] = tool;
  j["input"] = llm_client::truncate_chars(input, 300);
  j["class"] = risk::class_name(r.cls);
  emit_event(agent, "begin", nlohmann::json(j));
}

// Blocks for up to secs seconds and returns true when the time ran out. False means the wait was
// skipped or the task cancelled, and a caller that needs to tell the two apart has to look at the
// cancel flag. With 0 seconds the loop does not run and the result is true.
bool announce_step(const AgentShared& agent, risk::ActionClass cls, std::string_view what, std::uint32_t secs) {
  auto& st = agent.state();
  // Clears a skip left over from an earlier announcement, which would otherwise end this wait at
  // once.
  st.skip_wait.store(false);
  nlohmann::ordered_json j;
  j["class"] = risk::class_name(cls);
  j["what"] = llm_client::truncate_chars(what, 160);
  j["secs"] = secs;
  emit_event(agent, "announce", nlohmann::json(j));
  // The steady clock keeps the wait's length right even if the system time is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  bool result = true;
  while (std::chrono::steady_clock::now() < deadline) {
    if (st.skip_wait.load() || st.cancel.load()) {
      result = false;
      break;
    }
    std::this_thread::sleep_for(st.announce_tick);
  }
  // Sent however the wait ended, so the window can take the announcement down.
  emit_event(agent, "announce", nlohmann::json{{"done", true}});
  return result;
}

void set_task_work(const AgentShared& agent, std::function<WorkEnd()> end_work) {
  std::lock_guard lock(agent.state().work_lock);
  agent.state().end_work = std::move(end_work);
}

// Gives nullopt when no work is registered, which differs from a result with zero survivors. The
// function is copied out and called without the lock, and it stays registered, so a second call
// runs it again until end_run_status clears it.
std::optional<WorkEnd> end_task_work(const AgentShared& agent) {
  std::function<WorkEnd()> end;
  {
    std::lock_guard lock(agent.state().work_lock);
    end = agent.state().end_work;
  }
  if (!end) return std::nullopt;
  return end();
}

void cancel_task(const AgentShared& agent) {
  auto& st = agent.state();
  // Set before the channel is closed, so the thread woken in ask_user already sees the cancel.
  st.cancel.store(true);
  st.pause.store(false);
  st.hold.store(false);
  std::shared_ptr<AnswerChannel> pending;
  {
    std::lock_guard lock(st.answer_lock);
    // Taken out of the state, so an answer that arrives from now on finds no open question.
    pending = std::move(st.pending_answer);
    st.pending_answer.reset();
  }
  if (pending) {
    {
      // The flag changes under the channel's mutex; otherwise the waiter could test it, miss the
      // change and then sleep through the notification.
      std::lock_guard lock(pending->mutex);
      pending->closed = true;
      pending->ready.notify_all();
    }
    // Withdrawn in the window (and on a connected phone) at once, not only when the run ends.
    update_status(agent, [](AgentStatus& s) {
      s.question.reset();
      s.question_kind.reset();
    });
  }
}

// Blocks the calling thread until an answer comes, and returns nullopt when the question is
// withdrawn or the task cancelled. Only one question is open at a time: a newer one closes the
// older, whose caller then gets nullopt.
std::optional<std::string> ask_user(const AgentShared& agent, std::string_view question, std::string_view kind,
                                    const AskHooks& hooks) {
  auto& st = agent.state();
  auto channel = std::make_shared<AnswerChannel>();
  std::shared_ptr<AnswerChannel> older;
  {
    std::lock_guard lock(st.answer_lock);
    older = std::move(st.pending_answer);
    st.pending_answer = channel;
  }
  if (older) {  // an older question is withdrawn
    std::lock_guard lock(older->mutex);
    older->closed = true;
    older->ready.notify_all();
  }
  std::string chat;
  update_status(
      agent,
      [&](AgentStatus& s) {
        s.question = std::string(question);
        s.question_kind = std::string(kind);
        s.status = "asking";
        chat = s.chat;
      },
      true);
  // Recorded and notified after the status is published, so the question is already visible when
  // the user follows the notification.
  if (hooks.record_question) hooks.record_question(question, chat);
  if (hooks.notifications) {
    if (Notifier n = agent.notifier()) {
      try {
        n(ui_text("ask_title"), llm_client::truncate_chars(question, 180));
      } catch (...) {
      }
    }
  }
  std::optional<std::string> answer;
  {
    std::unique_lock lock(channel->mutex);
    for (;;) {
      // Tested before closed and cancel, so an answer that arrived just ahead of a cancel is still
      // returned.
      if (channel->answer) {
        answer = channel->answer;
        break;
      }
      if (channel->closed || st.cancel.load()) break;
      // The wait is cut into ticks because the cancel flag can be set without a notification on
      // this channel, for instance when cancel_task ran before the channel was registered.
      channel->ready.wait_for(lock, st.answer_tick);
    }
    // Set under the mutex, so an answer_question call that took the channel just before is refused
    // and does not report success for an answer nobody will read.
    channel->gone = true;
  }
  {
    std::lock_guard lock(st.answer_lock);
    // Compared first, because a newer question may have put its own channel here.
    if (st.pending_answer == channel) st.pending_answer.reset();
  }
  update_status(
      agent,
      [&](AgentStatus& s) {
        s.question.reset();
        s.question_kind.reset();
        // Without an answer the status word stays as it is and this update is not published.
        if (answer) s.status = "running";
      },
      answer.has_value());
  return answer;
}

// ---- control --------------------------------------------------------------------------------------

void pause_task(const AgentShared& agent) {
  if (!agent.is_busy()) return;
  agent.state().pause.store(true);
  set_status(agent, "paused");
}

void resume_task(const AgentShared& agent) {
  // The exchange lets only the call that really ended a pause set "running"; a second resume, or
  // one on a run that was not paused, leaves the status untouched.
  if (agent.state().pause.exchange(false)) set_status(agent, "running");
}

void resume_after_user(const AgentShared& agent) {
  // The note is added only if the task was paused, and before the resume, so it is already in the
  // list when the run goes on.
  if (agent.state().pause.load()) {
    std::string note(i18n::pick(
        "[VELK] The user just worked on the live desktop themselves (clicked or typed). Before your next step look at "
        "the current state (list_windows, read_screen or screenshot) – windows, cursor and content may have changed. "
        "Keep what they did; do not undo it.",
        "[VELK] Der Benutzer hat gerade selbst auf dem Live-Desktop gearbeitet (geklickt oder getippt). Schau vor "
        "deinem nächsten Schritt nach dem aktuellen Stand (list_windows, read_screen oder screenshot) – Fenster, Cursor "
        "und Inhalt können sich geändert haben. Behalte, was er getan hat, und mach es nicht rückgängig.",
        "[VELK] El usuario acaba de trabajar él mismo en el escritorio (clic o escritura). Antes de tu próximo paso mira "
        "el estado actual (list_windows, read_screen o screenshot). Conserva lo que hizo."));
    std::lock_guard lock(agent.state().notes_lock);
    agent.state().notes.push_back(std::move(note));
  }
  resume_task(agent);
}

// A request is ignored unless the status currently offers speeding up, so it cannot linger for a
// later step.
void speed_up(const AgentShared& agent) {
  bool can = false;
  {
    std::shared_lock lock(agent.state().status_lock);
    can = agent.state().status.can_speed_up;
  }
  if (can) agent.state().speed_up.store(true);
}

// Accepts a note only for a running, waiting or paused task. "asking" is refused as well, since an
// open question is answered through answer_question.
std::expected<void, std::string> steer(const AgentShared& agent, std::string_view text) {
  std::string note = trim(text);
  if (note.empty()) return std::unexpected(std::string("empty note"));
  std::string word;
  {
    std::shared_lock lock(agent.state().status_lock);
    word = agent.state().status.status;
  }
  if (word != "paused" && word != "running" && word != "waiting") return std::unexpected(ui_text("not_running"));
  std::lock_guard lock(agent.state().notes_lock);
  agent.state().notes.push_back(std::move(note));
  return {};
}

std::expected<void, std::string> answer_question(const AgentShared& agent, std::string_view answer) {
  std::shared_ptr<AnswerChannel> channel;
  {
    std::lock_guard lock(agent.state().answer_lock);
    // Moving the channel out makes the first answer the only one: a second call finds no open
    // question.
    channel = std::move(agent.state().pending_answer);
    agent.state().pending_answer.reset();
  }
  if (!channel) return std::unexpected(ui_text("no_open_question"));
  std::lock_guard lock(channel->mutex);
  // The asking thread may have given up, or the question been withdrawn, between taking the
  // channel and locking it.
  if (channel->gone || channel->closed) return std::unexpected(ui_text("no_open_question"));
  channel->answer = std::string(answer);
  channel->ready.notify_all();
  return {};
}

void allow_chat(const AgentShared& agent, std::string_view chat, bool allowed) {
  agent.state().allowed_chats.allow_chat(chat, allowed);
}

bool chat_allowed(const AgentShared& agent, std::string_view chat) { return agent.state().allowed_chats.chat_allowed(chat); }

std::vector<std::string> take_notes(const AgentShared& agent) {
  std::vector<std::string> out;
  std::lock_guard lock(agent.state().notes_lock);
  // The swap empties the list in the same locked step, so each note is handed out once, in the
  // order it came.
  out.swap(agent.state().notes);
  return out;
}

std::optional<SkillScope> skill_scope(const AgentShared& agent) {
  std::lock_guard lock(agent.state().scope_lock);
  return agent.state().skill_scope;
}

void set_skill_scope(const AgentShared& agent, std::optional<SkillScope> scope) {
  std::lock_guard lock(agent.state().scope_lock);
  agent.state().skill_scope = std::move(scope);
}

void approve_in_skill_scope(const AgentShared& agent, std::uint8_t classes, std::optional<std::string> target) {
  std::lock_guard lock(agent.state().scope_lock);
  auto& scope = agent.state().skill_scope;
  // With no scope set the approval is dropped and not kept for a later one.
  if (!scope) return;
  // Classes are bits that add up: 0b001 already approved and 0b100 new give 0b101. The cast is
  // needed because the operator widens both bytes to int.
  scope->approved_classes = static_cast<std::uint8_t>(scope->approved_classes | classes);
  if (target) scope->approved_targets.push_back(std::move(*target));
}

}  // namespace velk::agent
