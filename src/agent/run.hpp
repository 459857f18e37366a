#pragma once
// One chat-agent task from start to answer: the run header and the model choice, the first
// messages, the step cycle with its tool steps, answer streaming and the end of the run. The task
// start (start_agent_task) checks, resets the run state and spawns task_runner, which runs
// run_task and then writes the activity entry and the chat's route memory.
//
// Hook points for the verification, escalation, review, advisor and suggestion work: RunHooks.
// Each is optional; without it the run behaves as a run whose settings switch that work off.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chat_helpers.hpp"
#include "i18n/i18n.hpp"
#include "agent/dispatcher.hpp"
#include "agent/review.hpp"
#include "agent/run_state.hpp"
#include "agent/services.hpp"
#include "agent/turn_messages.hpp"
#include "llm_client/client.hpp"
#include "router/advisor.hpp"
#include "settings/app_settings.hpp"

namespace velk::agent {

// Time units of a run; tests shorten them.
struct RunOptions {
  std::chrono::milliseconds second{1000};    // unit of the retry delays
  std::chrono::milliseconds poll{100};       // cancel watch of model calls and tools
  std::chrono::milliseconds wait_tick{250};  // pause, hold and retry waits
  std::chrono::milliseconds stream_tick{120};
  std::chrono::milliseconds preview_gap{700};
  std::chrono::milliseconds mcp_wait{8000};  // how long the prompt waits for the MCP servers
};

// The prompt's pieces that other subsystems write. An empty function leaves its piece out.
struct PromptSources {
  std::function<std::string(i18n::Lang lang)> profile;  // the user-profile section
  std::function<std::vector<std::string>()> toolset_notes;  // one note per installed tool set
  std::function<std::string()> app_catalog;                 // the creative apps of those sets
  // The creative app a task fits (its name, the goal to work on: a slash command's rest, and the
  // apps the sandbox has installed); none when the task fits no app. The note that follows the
  // goal is the app's hint text, asking first unless the task runs at "free" (creative_app_hint).
  struct CreativeFit {
    std::string goal;
    std::string app;
    std::vector<std::string> installed;
  };
  std::function<std::optional<CreativeFit>(std::string_view goal)> creative_fit;
  AppHintText app_hint_text;
};

// What a later stage plugs into the run. The answer check gets the answer and may return a note
// that sends the run back to work; escalation gets the reason and may return a new decision.
struct RunHooks {
  std::function<std::optional<std::string>(std::string_view answer)> check_answer;
  std::function<std::optional<router::RouteDecision>(std::string_view reason)> escalate;
  // The advisor's answer for a brief and its occasion (empty: the router's advisor).
  std::function<std::expected<advisor::Advice, std::string>(const advisor::AdvisorBrief& brief, int occasion)> advisor;
  std::function<void(const AgentStatus& final_status, std::string_view title, std::string_view chat)> suggest_next;
  std::function<void(std::string_view task, const std::vector<std::string>& transcript, std::string_view answer)>
      learn_recipe;
};

struct RunServices {
  SandboxPort sandbox = missing_sandbox();
  DesktopPort desktop = missing_desktop();
  MemoryPort memory = missing_memory();
  SkillsPort skills = missing_skills();
  McpPort mcp = missing_mcp();
  ExportPort export_guard = missing_export();
  // (kind, status, title, chat, session, cost, whether the cost is at an assumed price)
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, double,
                     bool)>
      record_activity;
  std::function<std::vector<ChatHit>(std::string_view project, std::string_view query, std::size_t limit)> search_chats;
  // Answers a side question (a page question) through the router.
  std::function<std::expected<std::pair<std::string, std::string>, std::string>(const std::string& system,
                                                                                const std::string& user)>
      side_complete;
  // The helper tools of the task (team, delegate); empty: not available.
  std::function<ToolOutcome(std::string_view tool, std::string_view input, TaskContext& ctx)> helpers;
  // The mail and calendar tools of the task; empty: not available.
  std::function<ToolOutcome(std::string_view tool, std::string_view input, TaskContext& ctx)> connectors;
  // The creative-app tools of the task (zorv_show, zorv_install, zorv_guide); empty: not available.
  std::function<ToolOutcome(std::string_view tool, std::string_view input, TaskContext& ctx)> creative;
  // The creative apps' render queue and its command test; empty: no queue, no render commands.
  RenderQueue render_queue;
  RenderCommandTest is_render_command;
  // A creative app's result file shown after a successful command; empty: not available.
  std::function<std::optional<std::string>(std::string_view command, TaskContext& ctx)> show_result;
  // The web fetch's address guard (tests only; empty: the product guard).
  std::function<std::expected<std::optional<std::string>, std::string>(std::string_view url)> address_guard;
  // The reviewers on offer for the independent review (empty: the routing configuration's).
  ReviewCandidates review_candidates;
  // After a completed research task: shows its sources and page (nobody waits for it).
  std::function<void(std::string task, std::string answer)> show_research;
  PromptSources prompt;
  RunHooks hooks;
};

struct RunInputs {
  std::string prompt;  // trimmed
  // The picture the user attached to the message: base64 of a PNG or JPEG a model's route takes.
  std::optional<std::string> image;
  std::vector<ChatTurn> history;
  settings::AppSettings settings;  // the copy taken at the start, allow-all applied
  std::string project_id;
  std::string project_name;
  bool project_private = false;
  std::string chat;
  std::uint64_t run_number = 0;
  AgentShared agent;
  llm_client::ModelClient client;
  RunServices services;
  RunOptions options;
};

// The task start's reset of the run state: the busy test and the reset are one step, so two starts
// at once give one run. Clears the flags, the notes, the conversation, the steps, the skill scope
// and the undo record, sets the run's private flag (what a side question asked while it works
// keeps to) before the status says "running", writes the fresh status and publishes it. The new
// run number, or none when a task is busy.
std::optional<std::uint64_t> begin_run(const AgentShared& agent, std::string_view prompt, std::uint32_t max_steps,
                                       std::string_view project_id, std::string_view project_name, std::string_view chat,
                                       bool project_private = false);

// The whole run; reports only through the shared run state.
void run_task(RunInputs in);
// run_task, then the route memory, the activity entry and the suggestions.
void task_runner(RunInputs in);

// Records the route of a run as its info step "route" and puts it into the status.
void record_route(const AgentShared& agent, const router::RouteDecision& decision, std::string_view label,
                  std::uint32_t step);

// The run header's "notify" value ("important", "brief" or "chat"), when the prompt has a header.
std::optional<std::string> important_flag(std::string_view prompt);

// "N:model" (route code, a colon and the model name): the explicit model and its tier.
struct ModelChoice {
  std::uint8_t tier = 0;
  std::string model;
  bool operator==(const ModelChoice&) const = default;
};
std::optional<ModelChoice> parse_model_choice(std::string_view chat_model);

// The first line of a task that is neither blank nor a "[velk:" line, route markers removed.
std::string task_title(std::string_view task);

// The call effort hint from `chat_effort`.
std::optional<std::string> call_effort(std::string_view chat_effort);

// The delay before retry `attempt` (1-based), in seconds: the error's retry-after (at least 3) or
// 3 × 2^min(attempt, 4), capped by 60 and by what is left of 240 seconds of waiting.
std::uint64_t retry_delay(std::uint32_t attempt, std::optional<std::uint64_t> retry_after, std::uint64_t waited);

// The history budget in tokens (tier 1: min(threshold, 5000); else the threshold unless it is the
// default, else 60 % of the context window, else by the model's kind).
std::uint64_t history_budget(std::uint8_t tier, std::uint64_t threshold, std::optional<std::uint64_t> window,
                             std::string_view model, bool free_or_open);

// ---- answer streaming ----------------------------------------------------------------------------

// A chunk channel: the model call's callback sends, one streamer receives.
class ChunkChannel {
 public:
  void send(const std::string& chunk);
  // Another route takes the call over: what was sent so far no longer counts.
  void restart();
  void close();
  // Waits up to `limit` for a chunk; none on a time-out; `closed` set when closed and drained.
  // `restarted` (when given) is set when a restart came before the chunks returned.
  std::optional<std::string> receive(std::chrono::milliseconds limit, bool& closed, bool* restarted = nullptr);
  // Whether the page holds answer text of this stream (set by the streamer).
  bool answer_shown() const { return shown_.load(); }
  void set_answer_shown(bool shown) { shown_.store(shown); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> queue_;
  bool restarted_ = false;
  bool closed_ = false;
  std::atomic<bool> shown_{false};
};

// Drains the channel: every processing (at most one per `tick`) emits the final answer found so
// far as "delta", or publishes the thought preview as `last_thought` (at most one per `gap`).
// After a restart the text starts again, and a page that was shown a fragment gets an empty
// "delta" at once, so the next route's answer replaces it rather than following it.
// With native tool calls a reply without any marker is the answer itself (the tools come as calls
// of their own), so it streams as it grows; once a marker shows up it is read as usual, and a
// page that was shown such text gets an empty "delta".
void stream_answer_deltas(ChunkChannel& channel, const AgentShared& agent, std::chrono::milliseconds tick,
                          std::chrono::milliseconds gap, bool native_tools = false);

// The answer a reply written so far holds when it has no marker at all and does not begin one
// (with native tool calls such a reply is the answer); none otherwise.
std::optional<std::string> unmarked_answer(std::string_view text);

// ---- undo ----------------------------------------------------------------------------------------

// The host-side undo record of the last task: the sandbox paths its steps wrote, in order.
struct UndoRecord {
  std::mutex mutex;
  std::uint64_t run = 0;
  std::vector<std::string> paths;
};
UndoRecord& undo_record();

// Restores the last task's files; the number of entries handled, or the failure text.
std::expected<std::uint32_t, std::string> undo_last_task(const AgentShared& agent, const SandboxPort& sandbox);

}  // namespace velk::agent
