#pragma once
// The chat agent's shared run state: one record for the life of the process that the window's
// commands, the tool dispatcher and the task loop share. It holds the status snapshot and the step
// list of the current (or last) run, the control flags, the open question's answer channel, the
// chats in which the user allowed everything, the steering notes, the running conversation, the
// skill scope and the event slot through which "agent-event" reaches the window.
//
// Locks: status and steps each have their own; flags are atomics; no operation here holds two
// locks at once, and none holds a lock while it emits, waits or calls back.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/action_class.hpp"
#include "agent/freedom.hpp"
#include "llm_client/records.hpp"
#include "memory/handle.hpp"
#include "router/decision.hpp"

namespace velk::agent {

struct VerificationState {
  std::uint32_t cycle = 0;
  std::uint32_t total = 0;
  std::string state;
  std::string note;
  bool operator==(const VerificationState&) const = default;
};

struct ContextUse {
  std::uint64_t limit = 0, system = 0, conversation = 0, tools = 0, summary = 0, memory = 0, skills = 0, mcp = 0;
  bool operator==(const ContextUse&) const = default;
};

struct HelperEntry {
  std::string task;
  std::string state;
  std::string line;
  std::uint32_t step = 0;
  std::int64_t started = 0;
  double cost_usd = 0;
  bool operator==(const HelperEntry&) const = default;
};

struct AgentStatus {
  std::string status = "idle";
  std::string run;
  std::string task;
  std::uint32_t step = 0;
  std::uint32_t max_steps = 0;
  std::string last_thought;
  std::string answer;
  std::optional<std::string> guidance;
  std::string model;
  std::uint64_t lessons_written = 0;
  std::string task_note;
  std::optional<router::RouteDecision> route;
  std::string project_id;
  std::string project;
  std::string chat;
  std::optional<VerificationState> verification;
  std::optional<std::string> question;
  std::optional<std::string> question_kind;
  std::optional<ContextUse> context;
  std::uint64_t tokens = 0;
  std::uint64_t undo_files = 0;
  std::optional<std::string> talk_task;
  bool can_speed_up = false;
  double cost_usd = 0;
  bool cost_assumed = false;          // part of the cost is at an assumed price; omitted when false
  std::vector<std::string> models;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::string notify;                 // omitted when empty
  std::string brief;                  // omitted when empty
  std::optional<bool> important;      // omitted when absent
  std::uint32_t advisor_calls = 0;
  double advisor_cost_usd = 0;
  std::vector<HelperEntry> helpers;   // omitted when empty
};

struct AgentStep {
  std::uint32_t step = 0;
  std::string kind;
  std::string thought;
  std::string tool;
  std::string input;
  std::string output;
  bool ok = true;
  std::string model;
  std::string timestamp;  // RFC 3339 UTC with "+00:00"
};

// The status and step records as the window reads them (members in order; absent optionals are
// null except the ones the status omits).
nlohmann::ordered_json route_json(const router::RouteDecision& route);
nlohmann::ordered_json status_json(const AgentStatus& status);
nlohmann::ordered_json step_json(const AgentStep& step);

// The current UTC time as "2024-05-01T10:00:00.123+00:00".
std::string utc_timestamp();

// The one answer a question waits for. The asker and the answering command share it.
struct AnswerChannel {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<std::string> answer;
  bool closed = false;  // the sender was dropped (withdrawn or cancelled)
  bool gone = false;    // the asker stopped waiting
};

// What an ended run leaves behind: its final status and its steps.
struct RunRecord {
  std::uint64_t number = 0;  // the run number begin_run gave it
  AgentStatus status;
  std::vector<AgentStep> steps;
};

// What ending a task's processes found: how many it ended, and how many are still there (0: its
// container was checked empty).
struct WorkEnd {
  std::uint64_t ended = 0;
  std::uint64_t survivors = 0;
};

// kind, data -> "agent-event" {kind, data}
using Emitter = std::function<void(std::string_view kind, const nlohmann::json& data)>;
using Notifier = std::function<void(const std::string& title, const std::string& body)>;

class AgentShared {
 public:
  struct State {
    std::shared_mutex status_lock;
    AgentStatus status;
    std::shared_mutex steps_lock;
    std::vector<AgentStep> steps;

    std::atomic<bool> cancel{false};
    std::atomic<bool> pause{false};
    std::atomic<bool> hold{false};
    std::atomic<bool> speed_up{false};
    std::atomic<bool> skip_wait{false};
    std::atomic<std::uint64_t> run_counter{0};
    // The running task belongs to a private project: side questions keep to the private rule.
    std::atomic<bool> run_private{false};

    std::mutex answer_lock;
    std::shared_ptr<AnswerChannel> pending_answer;

    AllowedChats allowed_chats;

    std::mutex notes_lock;
    std::vector<std::string> notes;
    std::mutex history_lock;
    std::vector<llm_client::ChatMessage> history;

    std::mutex scope_lock;
    std::optional<SkillScope> skill_scope;

    std::shared_mutex slot_lock;
    Emitter event_slot;
    std::shared_mutex notifier_lock;
    Notifier notifier;

    // The current project's memory vault and its note index (copies share both).
    memory::Memory memory{std::filesystem::path()};

    // The stop switch of the helpers of the running team or delegate call, by index; empty while
    // none runs.
    std::mutex helper_slot_lock;
    std::function<void(std::size_t)> stop_helper;

    // Held from the busy test to the status reset of a task start, so two starts at once give
    // one run and one "busy" answer.
    std::mutex start_lock;

    // Ends everything the running task started in the sandbox and checks that nothing is left;
    // set by the task's start, cleared at its end.
    std::mutex work_lock;
    std::function<WorkEnd()> end_work;

    // The records of the last ended runs, newest last; a run's record is kept before its status
    // leaves the busy words, so whoever waits for that run reads its own outcome.
    std::mutex records_lock;
    std::deque<RunRecord> records;

    // How the question wait and the announcement poll; tests shorten them.
    std::chrono::milliseconds answer_tick{250};
    std::chrono::milliseconds announce_tick{100};
  };

  AgentShared() : state_(std::make_shared<State>()) {}
  State& state() const { return *state_; }

  bool is_busy() const;
  std::filesystem::path current_vault_dir() const;
  void set_vault_dir(std::filesystem::path folder) const;
  // The application's memory handle (copies share the folder and the note index).
  memory::Memory memory() const { return state_->memory; }
  void set_notifier(Notifier notifier) const;
  Notifier notifier() const;
  // Fills the event slot (the program does so once at start).
  void set_emitter(Emitter emitter) const;

 private:
  std::shared_ptr<State> state_;
};

AgentShared new_agent_shared(std::filesystem::path memory_vault);

// ---- operations shared by the loop, the dispatcher and the commands ----------------------------

void emit_event(const AgentShared& agent, std::string_view kind, const nlohmann::json& data);
void publish_status(const AgentShared& agent);
void set_status(const AgentShared& agent, std::string_view word);
// Changes the status under its lock (never while emitting), then publishes.
void update_status(const AgentShared& agent, const std::function<void(AgentStatus&)>& change, bool publish = true);
AgentStatus status_copy(const AgentShared& agent);
std::vector<AgentStep> steps_copy(const AgentShared& agent);
void record_step(const AgentShared& agent, AgentStep step);
void emit_step_begin(const AgentShared& agent, std::string_view tool, std::string_view input, std::uint32_t step);
// Announces a risky step and waits `secs` unless skipped or cancelled; true when the whole wait ran.
bool announce_step(const AgentShared& agent, risk::ActionClass cls, std::string_view what, std::uint32_t secs);
bool is_busy_word(std::string_view word);
void cancel_task(const AgentShared& agent);
// The running task's end of its work in the sandbox (see State::end_work).
void set_task_work(const AgentShared& agent, std::function<WorkEnd()> end_work);
// Ends everything the running task started and answers what that found; none while no task with
// such an end runs. A task's cancel calls it after cancel_task, the end of a cancelled run itself.
std::optional<WorkEnd> end_task_work(const AgentShared& agent);

// The end of run `number`: `change` is applied to its status, the record (status and steps) is
// kept, and only then does the status change for everyone (publish as update_status does). A run
// that ends cancelled ends all it started in the sandbox first (end_task_work); when something of
// it survives, the run ends "failed" with an answer that says so. Answers the answer as recorded.
std::string end_run_status(const AgentShared& agent, std::uint64_t number,
                           const std::function<void(AgentStatus&)>& change, bool publish = true);
// The record of an ended run, by its number; none while it runs (or when it is long gone: the
// last 16 are kept).
std::optional<RunRecord> run_record(const AgentShared& agent, std::uint64_t number);
// The number within a status's run id ("<ms>-<number>"), 0 when it has none.
std::uint64_t run_number_of(std::string_view run_id);

// What asking the user records besides the status: the activity entry and the notification.
struct AskHooks {
  std::function<void(std::string_view question, std::string_view chat)> record_question;
  bool notifications = true;
};
// Asks the user and waits; none when cancelled, withdrawn or dropped.
std::optional<std::string> ask_user(const AgentShared& agent, std::string_view question, std::string_view kind,
                                    const AskHooks& hooks = {});

// ---- control (the window's commands) -------------------------------------------------------------

void pause_task(const AgentShared& agent);
void resume_task(const AgentShared& agent);
// Queues the note about the user's own work on the live desktop when paused, then resumes.
void resume_after_user(const AgentShared& agent);
void speed_up(const AgentShared& agent);
// "empty note" / "No task is running." in the user's language.
std::expected<void, std::string> steer(const AgentShared& agent, std::string_view text);
// Delivers the answer (trimmed by the caller); "no_open_question" when none waits.
std::expected<void, std::string> answer_question(const AgentShared& agent, std::string_view answer);
void allow_chat(const AgentShared& agent, std::string_view chat, bool allowed);
bool chat_allowed(const AgentShared& agent, std::string_view chat);
// Takes every queued steering note.
std::vector<std::string> take_notes(const AgentShared& agent);

std::optional<SkillScope> skill_scope(const AgentShared& agent);
void set_skill_scope(const AgentShared& agent, std::optional<SkillScope> scope);
void approve_in_skill_scope(const AgentShared& agent, std::uint8_t classes, std::optional<std::string> target);

}  // namespace velk::agent
