#pragma once
// The voice conversation: one spoken utterance of the user answered as a short spoken reply. The
// task run hands a task whose prompt carries "[velk:talk]" over; the talk run builds its own
// phone-call prompt, picks a fast model, lets the model act on the live desktop through "DO" lines
// (each through the agent's tool dispatcher, with its checks), streams the spoken text as "delta"
// events and ends with the answer (and a task to start, "START:") in the agent status.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/dispatcher.hpp"
#include "agent/run.hpp"
#include "agent/run_state.hpp"
#include "agent/turn_messages.hpp"
#include "llm_client/client.hpp"
#include "settings/app_settings.hpp"

namespace velk::agent {

struct TalkInput {
  std::string context;  // the prompt's part before the spoken words, markers removed
  std::string words;    // what the user said
  std::vector<ChatTurn> history;
  settings::AppSettings settings;
  AgentShared agent;
  std::uint64_t run = 0;    // the run number of this task
  std::string route;        // "free", "paid" or empty
  llm_client::ModelClient client;
  std::shared_ptr<TaskContext> tools;  // the task's tool context (sandbox, desktop, memory, checks)
  bool private_task = false;
  std::chrono::milliseconds poll{100};  // cancel watch of a model call
};

// Runs the utterance to its end state; reports only through the agent state and its events.
void run_talk(TalkInput in);

// The route word of a talk prompt: "free" with "[velk:free]", else "paid" with "[velk:paid]".
std::string talk_route(std::string_view prompt);

// The hosted plan's talk model while the plan is in use and marks one as set.
std::optional<std::string> fallback_talk_model();

// Drains the channel: every piece that leaves a spoken answer in the text so far emits "delta"
// with that answer (the part before a "START:" line).
void stream_talk_deltas(ChunkChannel& channel, const AgentShared& agent);

}  // namespace velk::agent
