#pragma once
// The model side of a turn: one model call per step with its budget, streaming, retries, image
// fallback and escalation; the context budget; the advisor; the move to a stronger model.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "code/agent/context.hpp"
#include "llm_client/records.hpp"

namespace velk::code::agent {

enum class AdvisorTrigger { problem = 0, verify_failed = 1, kickoff = 2 };

// Asks the advisor when the settings and the turn's count allow it; the text for the history.
std::optional<std::string> consult_advisor(TurnContext& ctx, std::string_view reason, AdvisorTrigger trigger);

// Moves the turn to a stronger model (not with a fixed model, at most twice a turn).
bool escalate_turn(TurnContext& ctx, std::string_view reason);

// Tokens of history the current model may be given.
std::uint64_t context_budget(TurnContext& ctx);
// Whether the current model takes images.
bool current_model_capabilities(TurnContext& ctx);

// The outcome of one model step.
struct Answered {
  llm_client::Completion reply;
};
struct Failed {
  std::string text;
};
struct Cancelled {};
using StepOutcome = std::variant<Answered, Failed, Cancelled>;

// Timing of the step's waits; tests shorten them.
struct StepTiming {
  std::chrono::milliseconds cancel_poll{150};
  std::chrono::milliseconds relay_interval{120};
  // Multiplies the retry waits (1000 = real seconds).
  std::chrono::milliseconds second{1000};
};
StepTiming& step_timing();

// The retry wait in seconds after the n-th transient failure (retry-after from the provider).
std::uint64_t retry_wait_secs(std::uint32_t attempt, std::optional<std::uint64_t> retry_after);
// The effort sent for the decision's effort word.
std::string_view call_effort(std::string_view decision_effort);

StepOutcome model_step(TurnContext& ctx, const std::vector<llm_client::ChatMessage>& messages,
                       const std::string& message_id);
std::vector<llm_client::ChatMessage> strip_images(std::vector<llm_client::ChatMessage> messages);

// The live relay of an answer: pieces arrive through `push`, the window gets the text at a
// bounded rate. `close` ends the relay and waits for it. (A running command's output reaches the
// window through the shell tool's own relay, code/exec/shell.cpp.)
class AssistantRelay {
 public:
  AssistantRelay(std::string session_id, std::string message_id);
  ~AssistantRelay();
  void push(const std::string& piece);
  // Another route takes the call over: the text so far goes, and the view is cleared at once.
  void restart();
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};


}  // namespace velk::code::agent
