#pragma once
// Inside one chat-agent run: the Run object that run_task drives and the state its steps share.
// Only the agent module's run files include this; the rest of the program sees run.hpp.
//
// Where each step lives:
//   run.cpp             the cycle: start to end (go), one step (step), the pause wait, run_task
//                       and task_runner
//   run_start.cpp       the tools' context, the system prompt and first messages, the screen
//   run_model_call.cpp  the model choice, the cost question, one model call with its retries
//   run_tool_step.cpp   one tool step: overwrite guard, undo copies, the call, notes, lessons
//   run_end_checks.cpp  the final answer's checks: verification cycles, recipes, review
//   run_escalation.cpp  help when stuck: a stronger route, the advisor
//   run_bookkeeping.cpp the run's start and end in the shared state, the run header
//   run_answer_stream.cpp, run_undo.cpp: the answer's live deltas and the undo of a task
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/dispatcher.hpp"
#include "agent/reply_parse.hpp"
#include "agent/run.hpp"
#include "code/agent/context.hpp"
#include "llm_client/records.hpp"
#include "router/decision.hpp"
#include "verify/recipes.hpp"

namespace velk::agent::run_steps {

using llm_client::ChatMessage;
using Clock = std::chrono::steady_clock;

// The reason a run ends, with its answer.
struct End {
  std::string status;  // "completed", "failed", "cancelled"
  std::string answer;
  std::optional<std::string> model_error;
  std::string thought{};  // the final answer's thought (answer step)
  bool answer_step = false;
};

// "running" again after a wait, or "paused" when a pause came in meanwhile (the pause command's
// word must not be overwritten by the run).
void set_running(const AgentShared& agent);

// The first line of a tool's output that says something (not blank, not a "stdout:" or "exit
// code" line).
std::string first_meaningful_line(std::string_view text);

class Run {
 public:
  explicit Run(RunInputs in) : in_(std::move(in)), agent_(in_.agent) {}
  void go();

 private:
  bool current() const { return agent_.state().run_counter.load() == in_.run_number; }
  bool cancelled() const { return agent_.state().cancel.load() || !current(); }
  bool wait_while_paused();
  std::optional<End> step();

  // run_start.cpp
  void build_context();
  void assemble_prompt();
  void fit_picture();
  void attach_screen();

  // run_model_call.cpp
  bool choose_model();
  bool ask_about_cost();
  void record_route_step();
  std::optional<End> model_call(std::string& reply);

  // run_tool_step.cpp
  void tool_step(const std::string& tool_in, const std::string& input, const ParsedReply& reply);
  void note_step(std::string tool, std::string text, bool ok);
  // What the live desktop shows after a successful step, added to its outcome.
  void add_desktop_view(const std::string& tool, ToolOutcome& outcome);
  void reflect(const ParsedReply& parsed);

  // run_end_checks.cpp: verification cycles and review
  std::optional<End> on_final_answer(const ParsedReply& parsed);
  std::optional<End> begin_cycle(const std::string& answer, const std::string& verification, const std::string& note,
                                 const std::string& advice);
  // Runs the project's own check recipes (the vault's check note) into recipe_results_; the
  // section for the cycle message, empty when the note has none. False: cancelled meanwhile.
  bool run_project_recipes(std::string& section);
  // None: the review let the answer pass; true: problems went back to the model; false: cancelled.
  std::optional<bool> review(const std::string& answer);
  void set_verification(std::string_view state, std::string_view note, std::uint32_t cycle, std::uint32_t total);
  void verify_step(std::string thought, std::string tool, std::string input, std::string output, bool ok);

  // run_escalation.cpp
  bool escalate(std::string_view key, std::string reason_override = {});
  // The router's next decision for the reason (a test's own escalation when it has one, under the
  // project's private rule), or none.
  std::optional<router::RouteDecision> stronger_route(const std::string& reason);
  // The user asked for a faster model during a retry wait: the router moves the task up.
  void switch_to_faster_route();
  // The advisor: 0 repeated failures, 1 a FAILED check, 2 the early look at a bigger task.
  std::optional<std::string> consult_advisor(int occasion, const std::string& latest);

  // run_bookkeeping.cpp
  void finish(End end);
  void cancel_run();

  RunInputs in_;
  AgentShared agent_;
  std::shared_ptr<TaskContext> ctx_ = std::make_shared<TaskContext>();
  std::stop_source stop_;

  // model
  router::RouteDecision decision_;
  std::optional<ModelChoice> explicit_;
  std::string label_;
  std::optional<std::string> effort_;
  std::vector<std::string> models_;
  std::string answered_model_;
  bool no_image_ = false;

  // messages
  std::vector<ChatMessage> messages_;
  std::size_t after_task_ = 0;
  std::uint64_t mark_ = 0;
  std::string goal_;
  std::string task_note_;
  std::string routing_text_;
  std::string cache_key_;
  bool small_talk_ = false;
  std::optional<double> cost_estimate_;  // the estimate the user said yes to
  bool cost_asked_again_ = false;
  std::array<std::uint64_t, 3> shares_{};  // memory, skills, MCP tools (for the context display)
  bool active_window_ = false;

  // counters
  std::uint32_t step_ = 0;
  std::uint32_t limit_ = 0;
  std::uint32_t format_errors_ = 0;
  std::uint32_t failure_streak_ = 0;
  std::uint32_t look_only_streak_ = 0;
  std::deque<std::string> repetition_;
  std::uint32_t repetitions_ = 0;
  std::optional<std::string> stuck_;
  std::vector<std::string> failed_actions_;
  std::deque<ExtraAction> queued_;
  std::uint32_t acting_steps_ = 0;
  std::vector<std::string> successful_inputs_;
  std::vector<std::string> written_files_;
  std::vector<std::string> undo_paths_;
  std::vector<std::string> open_lessons_;
  std::string reflect_on_;  // the lesson of the step that just failed, until the model reflects on it
  code::agent::TurnGuards guards_;
  std::vector<std::string> lessons_;
  std::vector<std::string> transcript_;
  bool opened_for_user_ = false;

  // answer checks: verification cycles, escalation, review
  std::vector<verify::RecipeResult> recipe_results_;
  std::optional<std::uint32_t> planned_;
  std::uint32_t cycle_ = 0;
  std::uint32_t shown_total_ = 0;
  std::uint32_t nudges_ = 0;
  bool retest_asked_ = false;
  bool no_action_nudged_ = false;
  bool no_action_stands_ = false;
  std::string under_check_;
  std::string previous_failure_;
  std::string verification_log_;
  std::vector<std::pair<std::string, std::string>> start_digests_;
  std::uint32_t tool_uses_ = 0;
  std::uint32_t failed_steps_ = 0;
  std::uint32_t cycle_tests_ = 0;
  bool looked_only_ = false;
  std::uint32_t escalations_ = 0;
  bool advised_ = false;
  std::uint32_t review_passes_ = 0;
  std::string review_note_;
  std::string review_issues_;  // problems a second review pass still found
  bool research_ = false;
  std::uint32_t advisor_calls_ = 0;
};

}  // namespace velk::agent::run_steps
