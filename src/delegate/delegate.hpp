#pragma once
// Helper agents: the chat agent's `delegate` hands independent parts to helpers that work alone
// (each its own short Thought/Action loop with web search, page fetch, commands and file reads),
// in waves of at most ten, while the task's status shows the helper list; and the checks around
// `team` and media generation.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "llm_client/records.hpp"

namespace velk::delegate {

struct ToolOutcome {
  std::string text;
  bool ok = false;
};

// One helper as the status shows it. States: "waiting", "working", "done", "failed", "stopped".
struct HelperEntry {
  std::string task;   // the part, cut to 160 characters
  std::string state;
  std::string line;   // what it does right now
  std::int64_t started = 0;  // Unix milliseconds; 0 until it starts
  std::string report{};      // the full report once it ended (team helpers)
  std::uint32_t step = 0;
  double cost_usd = 0;       // what its model calls cost (team helpers)
  bool stop = false;         // the user asked this helper to stop
  bool operator==(const HelperEntry&) const = default;
};

// The application's current helper list (one at a time; a new list replaces the old one).
struct HelperList {
  mutable std::shared_mutex lock;
  std::vector<HelperEntry> entries;
  std::vector<HelperEntry> copy() const;
  void update(std::size_t index, const std::function<void(HelperEntry&)>& change);
};

// The helper's stop flag; false for an index beyond the list.
bool helper_stop_requested(const HelperList& list, std::size_t index);
// Sets the stop flag of helper `index` when it exists.
void request_stop(HelperList& list, std::size_t index);
// Adds a model call's cost to the helper's entry.
void record_helper_cost(HelperList& list, std::size_t index, double cost_usd);
// The status line of a step: the thought, else "<action> <input>"; its first line, trimmed, at
// most 140 characters.
std::string result_line(std::string_view thought, std::string_view action, std::string_view input);

struct HelperResult {
  std::string part;
  std::optional<std::string> note;
  std::string report;
  bool success = false;
};

// A model call: the messages and the part's goal (what a route is chosen for) in; the answer with
// the answering model and its cost, or the failure text, out.
struct ModelReply {
  std::string text;
  std::string model;
  double cost_usd = 0;
};
using AskModel = std::function<std::expected<ModelReply, std::string>(const std::vector<llm_client::ChatMessage>& messages,
                                                                     std::string_view goal)>;
using ToolCall = std::function<std::expected<std::string, std::string>(std::string_view input)>;

struct HelperTools {
  ToolCall web_search;
  ToolCall fetch;
  ToolCall run_command;  // in the sandbox with a limit of 60 s
  ToolCall read_file;
};

struct HelperRun {
  AskModel model;
  HelperTools tools;
  std::string task_text;             // the chat task the parts belong to
  std::function<bool()> cancelled;   // the task's cancel check
  std::uint32_t max_steps = 8;
};

// One helper on one part: its own loop until a final answer, the step limit, a failure or the
// cancel flag. It keeps its entry of the list up to date.
HelperResult run_helper(const std::string& part, const HelperRun& run, HelperList& list, std::size_t index);

// "## Helper N – part (model)\nreport" per helper, joined by blank lines.
std::string format_helper_reports(const std::vector<HelperResult>& results);

struct DelegateEnv {
  std::uint32_t helper_limit = 0;  // 0: helpers are off
  HelperRun run;
  std::shared_ptr<HelperList> helpers = std::make_shared<HelperList>();
  // Sets the status's note (last_thought) and publishes the status.
  std::function<void(const std::string& note)> set_note;
  // Copies the helper list into the status and publishes it; an empty list removes it.
  std::function<void(const std::vector<HelperEntry>& helpers)> publish_helpers;
  std::chrono::milliseconds tick{2000};
  std::chrono::milliseconds refresh_every{20000};
};

// The `delegate` tool.
ToolOutcome run_delegate(const DelegateEnv& env, std::string_view input);

// "{} helpers at work…" and "Team of {} at work…" in the interface language.
std::string helpers_note(std::size_t count);
std::string team_note(std::size_t count);

// The checks of `team` before any plan is read: the team switch, and the routing decision's
// requested tier (a task below tier 2 is too small). None when the team may go on.
std::optional<ToolOutcome> team_refusal(bool team_enabled, std::optional<std::uint8_t> requested_tier);
// Parallel team helpers: team_size (0 counts as 1, at most 8), limited by the sandbox's processors
// and whole GiB of available memory when they are known; never fewer than 1.
std::uint32_t team_parallel(std::uint32_t team_size, std::optional<std::uint32_t> cpus,
                            std::optional<std::uint64_t> available_bytes);

}  // namespace velk::delegate
