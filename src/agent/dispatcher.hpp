#pragma once
// The chat agent's tool dispatcher: one tool call from the task loop (a tool name and one input
// text) through the consent checks (task kind, sensitive steps, the skill's grant, confirmation),
// the notice of risky steps and the live desktop's gesture to the tool itself, ending in one
// outcome for the model. Refusals and failures are outcomes with ok false; nothing is thrown.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/live_desktop.hpp"
#include "agent/run_state.hpp"
#include "agent/services.hpp"
#include "code/mcp/start_waits.hpp"
#include "i18n/i18n.hpp"
#include "settings/app_settings.hpp"

namespace velk::agent {

struct ToolOutcome {
  std::string text;
  bool ok = false;
  std::optional<std::string> image;  // base64 PNG (the screenshot tool only)
  // The tool did not run and nothing failed: its parameters were shown first (the MCP parameter
  // step). No failure, no lesson; the same action, repeated, runs.
  bool not_run = false;
};

// The running task's context that every tool reads. Built by the task loop for one run and shared
// with the dispatcher for the run's life.
struct TaskContext {
  std::string freedom = "balanced";  // the task's `autonomy`
  std::string chat;
  std::string project;
  std::uint64_t command_timeout = 180;
  std::uint32_t announce_seconds = 3;
  std::uint32_t helper_limit = 0;
  std::uint32_t team_size = 0;
  std::uint64_t token_budget = 0;
  bool user_watches = false;
  bool team_enabled = false;
  std::atomic<bool> outside_text_seen{false};
  std::atomic<std::uint8_t> allowed_classes{0};
  std::string media_key;
  std::vector<std::string> installed_apps;
  settings::AppSettings task_settings;

  AgentShared agent;
  AskHooks ask_hooks;
  SandboxPort sandbox = missing_sandbox();
  DesktopPort desktop = missing_desktop();
  MemoryPort memory = missing_memory();
  SkillsPort skills = missing_skills();
  McpPort mcp = missing_mcp();
  ExportPort export_guard = missing_export();
  RenderQueue render_queue;                 // empty: no queue
  RenderCommandTest is_render_command;      // empty: no command is a render command
  // After a successful shell command: opens the file it made in its creative app on the live
  // desktop and gives the note for the answer; none when the command made no such file (empty:
  // no creative apps).
  std::function<std::optional<std::string>(std::string_view command, TaskContext& ctx)> show_result;
  // Earlier chats of a project.
  std::function<std::vector<ChatHit>(std::string_view project, std::string_view query, std::size_t limit)> search_chats;
  // A page fetched over HTTP from the sandbox, as text for the model (or the failure text).
  std::function<std::expected<std::string, std::string>(std::string_view address)> fetch_page;
  // A model answers a question from a page's text.
  std::function<std::expected<std::string, std::string>(std::string_view label, std::string_view page,
                                                        std::string_view question)>
      answer_from_page;
  // The search page's base address (the path "/html/?q=" follows); empty: the endpoint table's
  // "web_search".
  std::string search_base;
  // The helper tools ("team", "delegate") of one call; empty: helper agents are not available.
  std::function<ToolOutcome(std::string_view tool, std::string_view input, TaskContext& ctx)> helpers;
  // The mail and calendar tools of one call; empty: mail and calendar are not available.
  std::function<ToolOutcome(std::string_view tool, std::string_view input, TaskContext& ctx)> connectors;
  // The creative-app tools of one call; empty: the creative apps are not available.
  std::function<ToolOutcome(std::string_view tool, std::string_view input, TaskContext& ctx)> creative;
  std::stop_token stop;
  // How long the task still waits for each MCP server's start.
  code::mcp::StartWaits mcp_waits;
};

// The task context's fields that no other place fills, from the task's settings copy: the notice
// seconds, the command time-out, the helper limit, the team size and switch, the token budget and
// the media key.
void apply_task_settings(TaskContext& ctx, const settings::AppSettings& settings);

// True only for an unconditional yes ("ja", "ok, mach das", "ja, nur zu"; not "ja, aber …").
bool is_plain_yes(std::string_view reply);

// Runs one tool call. The input is trimmed once here.
ToolOutcome run_tool(std::string_view tool, std::string_view input, TaskContext& ctx);

// The list of tools a name that is no tool gets, in the user's language.
std::string unknown_tool_text(std::string_view tool, i18n::Lang lang);

// ---- the tool families (inputs already trimmed) ------------------------------------------------

ToolOutcome run_desktop_tool(std::string_view tool, std::string_view input, TaskContext& ctx);
ToolOutcome run_web_tool(std::string_view tool, std::string_view input, TaskContext& ctx);
ToolOutcome run_memory_tool(std::string_view tool, std::string_view input, TaskContext& ctx);
ToolOutcome run_sandbox_tool(std::string_view tool, std::string_view input, TaskContext& ctx);
ToolOutcome mcp_call(std::string_view input, TaskContext& ctx);
ToolOutcome mcp_detail(std::string_view input, TaskContext& ctx);

// "x,y" (split at the first comma, both sides whole numbers).
std::optional<std::pair<std::int32_t, std::int32_t>> parse_point(std::string_view text);

// A text of more than 6000 characters as its first 4000, a note of what was left out and its last
// 2000 characters.
std::string shorten_observation(std::string_view text);

// The open page's text appended after `text` when a browser window is open, else `text` unchanged.
std::string read_page_text(TaskContext& ctx, std::string_view text);


// The user's language chooses between German and English texts for the model.
bool tool_texts_german();

}  // namespace velk::agent
