#pragma once
// One turn of the code agent and the operations around turns: send, rewind and its undo, fork,
// side questions; the task that runs a turn and returns its session to idle.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "code/agent/context.hpp"
#include "code/mod/results.hpp"

namespace velk::code::agent {

struct TurnStart {
  AgentEnv env;
  std::string session_id;
  std::string project;  // "/home/velk/code/<folder>"
  std::string message;  // trimmed
  std::optional<std::string> image;
  std::shared_ptr<LiveRun> run;
};

// Runs one turn to its end; the failure texts are "session gone", a failed model call's text and a
// failed memory note's sandbox text. Never sets the run idle.
std::expected<void, std::string> run_turn(const TurnStart& start);
// The task around a turn: the failure as an "error" message, the run idle again, the activity
// entry, the session and files events. Runs on the caller's thread.
void session_run_task(TurnStart start);

// The operations. `send` starts the turn on the task pool and returns at once.
std::expected<void, std::string> send(const AgentEnv& env, std::string_view session_id, std::string_view prompt,
                                      std::optional<std::string> image);
Result rewind(const AgentEnv& env, std::string_view session_id, std::string_view checkpoint, bool files);
Result undo_rewind(const AgentEnv& env, std::string_view session_id);
Result fork_session(const AgentEnv& env, std::string_view session_id, std::string_view checkpoint);
std::expected<std::string, std::string> side_question(const AgentEnv& env, std::string_view question,
                                                      const CodeSession& session, LiveRun& run);
// The prompt of a side question.
std::string side_question_prompt(std::string_view question, std::string_view thought, const CodeSession& session);

// The turn operations of `code_call` as one service (send, rewind, undo_rewind, fork_session,
// compact, side_question).
Result turn_service(const AgentEnv& env, std::string_view method, const Json& params);

// The session's own model: a route code, a colon and a model the settings allow; none for "auto".
std::optional<tools::ModelChoice> session_model_choice(std::string_view model, bool side_question);


}  // namespace velk::code::agent
