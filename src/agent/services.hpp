#pragma once
// What the chat agent reaches of its neighbours, each through one seam: the sandbox, the live
// desktop, the memory vault, skills, MCP servers, the export guard and the render queue. The
// program binds them to the real subsystems where those exist (commands/agent_commands.cpp); a
// neighbour that is not built yet answers with its "not available" text, never with a pretended
// success. Tests bind them to the real sandbox and to recording doubles of the rest.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/i18n.hpp"

namespace velk::agent {

// The result of one command in the sandbox: 127 with a note when no sandbox is set up, 124 after
// the time limit.
struct SandboxOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t ms = 0;
  int code = 0;
};

// The sandbox user's home and workspace.
inline constexpr std::string_view kSandboxHome = "/home/velk";
inline constexpr std::string_view kWorkspace = "/home/velk/workspace";

struct SandboxPort {
  // A shell script run as the sandbox user in the workspace. The program runs the task's commands
  // in the task's container, so a cancel and the emergency stop end every process they start.
  std::function<SandboxOutput(std::string_view script, std::chrono::seconds limit, std::stop_token stop)> run;
  // The same as root (package installs), in the same container.
  std::function<SandboxOutput(std::string_view script, std::chrono::seconds limit, std::stop_token stop)> run_as_root;
  // Relative paths land in the workspace, "~/" is the home, "/tmp/" is allowed; anything else is
  // refused with the sandbox's text.
  std::function<std::expected<std::string, std::string>(std::string_view path)> resolve_path;
  // True when the sandbox is set up.
  std::function<bool()> ready;
  // File operations; sandbox_file_ops() builds them over `run` and `resolve_path` where the sandbox
  // gives none of its own.
  std::function<std::expected<std::string, std::string>(std::string_view path, std::string_view content)> write_file;
  std::function<std::expected<std::string, std::string>(std::string_view path)> read_text_head;  // first 60000 bytes
  std::function<std::expected<std::string, std::string>(std::string_view path, std::uint64_t cap)> read_bytes;
  std::function<SandboxOutput(std::string_view names)> install_packages;
};

// Fills the port's empty file operations with ones built on its `run`, `run_as_root` and
// `resolve_path`: contents travel as base64, every value single-quoted.
void add_file_ops(SandboxPort& port);

// The "no sandbox" answer: exit code 127 and the note.
SandboxOutput no_sandbox_output();
// A port whose every call answers that no sandbox is set up.
SandboxPort missing_sandbox();

// The live desktop. Until the desktop exists every operation answers `kDesktopMissing`.
inline constexpr std::string_view kDesktopMissing = "The live desktop is not available in this build.";

struct PageElement {
  std::uint32_t id = 0;
  std::string kind;
  std::string label;
};
struct PageSnapshot {
  std::string url, title, text;
  std::vector<PageElement> elements;
  std::int64_t scroll_y = 0, scroll_h = 0, viewport_h = 0;
};

// One window of the desktop's list, with the program kind the desktop's classification gives it
// ("pdf", "calc", "mail", "files", "image", "media", "writer", "editor", "impress", "browser",
// "terminal", or empty).
struct LiveWindow {
  std::string klass;
  std::string title;
  std::uint64_t id = 0;
  bool active = false;
  std::string kind;
};
// What the agent did lately in one window, oldest action first.
struct WindowActions {
  std::string title;
  std::uint64_t window = 0;
  std::vector<std::string> actions;
};
// What a task's prompt tells about the desktop right now.
struct LiveDesktop {
  std::vector<LiveWindow> windows;
  std::string selected;
  std::vector<WindowActions> recent;  // most recently used window first
};

struct DesktopPort {
  using Text = std::expected<std::string, std::string>;
  std::function<bool()> running;
  std::function<bool()> browser_window_open;
  std::function<void(std::string_view word)> emit_gesture;
  std::function<Text(std::int32_t x, std::int32_t y, std::string_view label)> click_at_task;
  std::function<Text(std::int32_t x, std::int32_t y, int button, int count, std::string_view label)> click_at;
  std::function<Text(std::uint32_t element)> click_element;
  std::function<Text(std::string_view text)> click;
  std::function<Text(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2)> drag;
  // (text, pasted through the clipboard)
  std::function<std::expected<bool, std::string>(std::string_view text)> type_text;
  std::function<Text(std::string_view field, std::string_view text)> type_into_field;
  std::function<Text(std::string_view keys)> press_key;
  std::function<Text(bool down)> scroll;
  std::function<Text(std::string_view description)> point;
  // Base64 PNG 1024 pixels wide, with the desktop's width and height.
  struct Shot {
    std::string image;
    std::uint32_t width = 0, height = 0;
  };
  std::function<std::expected<Shot, std::string>()> screenshot;
  std::function<Text(std::uint32_t items)> screenshot_with_text;
  // The desktop as the task loop looks at it after a step: only while it runs, and nothing when it
  // does not (nothing is started for it). The window in front as text when that lists elements;
  // the same read with text recognition behind it; a picture.
  std::function<std::optional<std::string>(std::uint32_t lines)> screen_text_if_running;
  std::function<std::optional<std::string>(std::uint32_t items)> screen_with_text_if_running;
  std::function<std::optional<Shot>()> capture_if_running;
  std::function<std::expected<PageSnapshot, std::string>()> read_page;
  // Before the page is read after a click: wait until it has loaded, then answer a cookie banner.
  std::function<void()> settle_page;
  std::function<std::expected<PageSnapshot, std::string>(std::string_view url)> navigate;
  std::function<Text()> list_windows;
  std::function<Text(std::string_view title)> focus_window;
  std::function<Text(std::string_view title)> close_window;
  std::function<Text(std::string_view app)> launch_app;
  std::function<Text(std::string_view target)> create_shortcut;
  std::function<Text(std::string_view path)> open_path;
  std::function<void()> fit_to_viewer;
  // The windows, the user's last selection and the agent's recent inputs (the prompt's section).
  std::function<LiveDesktop()> live_context;
  // The live desktop's width and height.
  std::function<std::pair<std::uint32_t, std::uint32_t>()> screen_size;
};
DesktopPort missing_desktop();

// The memory vault of the run's project.
struct MemoryPort {
  struct Remembered {
    std::string id;
    bool extended = false;
  };
  struct Note {
    std::string title, kind, text;
  };
  // The vault's core notes, joined by a blank line (the start of the system prompt).
  std::function<std::string()> core_notes;
  std::function<std::expected<Remembered, std::string>(std::string_view input)> remember_note;
  std::function<std::expected<std::string, std::string>(std::string_view sentence)> remember_user;
  std::function<std::vector<Note>(std::string_view query)> recall;
  std::function<std::string(std::string_view query)> lessons_for_prompt;
  // The fewer lessons shown beside a failed step's error (its tool and error text as the query).
  std::function<std::string(std::string_view query)> lessons_after_failure;
  std::function<std::string(std::string_view query)> recipes_for_prompt;
  std::function<std::string(std::string_view query)> notes_for_prompt;
  // The same with a limit of notes (the voice conversation takes fewer).
  std::function<std::string(std::string_view query, std::size_t limit)> notes_up_to;
  // (task, tool, input, error) -> the lesson's id
  std::function<std::expected<std::string, std::string>(std::string_view task, std::string_view tool,
                                                        std::string_view input, std::string_view error)>
      write_lesson;
  struct TaskNote {
    std::string id, prompt, project, outcome, model, result, check;
    std::vector<std::string> steps, lessons;
  };
  std::function<void(const TaskNote& note)> finish_task_note;
  // The text of the project's check note ("00 Kern/Prüfung.md"), none when it cannot be read.
  std::function<std::optional<std::string>()> check_note;
  // The id of the task's note, chosen at its start and free of other tasks' notes; empty: the
  // plain name of the title and minute.
  std::function<std::string(std::string_view title)> reserve_task_note;
  // The vault's knowledge notes (title, kind "notiz", body), read once at the task's start.
  std::function<std::vector<Note>()> list_notes;
  // The model's reflection and rule after a failed step go into that step's lesson; `web` marks
  // a run that read outside text. A missing or unreadable lesson is left alone: false.
  std::function<bool(std::string_view lesson, std::string_view reflection, std::string_view rule, bool web)>
      reflect_lesson;
  // A later step that worked solves the open lesson with its tool and input.
  std::function<void(std::string_view lesson, std::string_view tool, std::string_view input)> solve_lesson;
  // Sets the vault's web-origin mark: notes written afterwards carry "herkunft: web".
  std::function<void()> mark_web;
};
inline constexpr std::string_view kMemoryMissing = "The memory vault is not available in this build.";
MemoryPort missing_memory();

// Skills.
struct SkillInfo {
  std::string slug, name, description, body;
  std::vector<std::string> tools;    // declared permissions (tool or class words)
  std::vector<std::string> domains;  // declared domains
  bool has_permissions = false;
};
struct SkillsPort {
  std::function<std::expected<SkillInfo, std::string>(std::string_view input)> save_skill;
  // The approval of a skill the agent saved: the question to the user, and the tool's result once
  // answered (yes approves, any other answer deletes, no answer leaves it pending).
  std::function<std::string(const SkillInfo& skill)> approval_question;
  std::function<std::expected<std::string, std::string>(const SkillInfo& skill, std::optional<bool> plain_yes)>
      approval_outcome;
  std::function<std::optional<SkillInfo>(std::string_view name)> find_skill;
  std::function<void(const SkillInfo& skill)> record_use;
  std::function<std::vector<std::string>()> skill_names;
  std::function<std::expected<std::string, std::string>(const SkillInfo& skill)> copy_to_sandbox;
  std::function<std::string(const SkillInfo& skill, std::optional<std::string> folder)> skill_prompt;
  // The skills the user named in the task ("@name" or "/name").
  std::function<std::vector<SkillInfo>(std::string_view task)> pick_for_task;
  // The "# Skills" section of the prompt (usable skills only).
  std::function<std::string(i18n::Lang lang)> prompt_section;
};
inline constexpr std::string_view kSkillsMissing = "Skills are not available in this build.";
SkillsPort missing_skills();

// Earlier chats of the project (chat id, title, date, snippet), at most `limit`.
struct ChatHit {
  std::string id, title, snippet;
  std::int64_t updated = 0;
};

// MCP servers.
struct McpTool {
  std::string name, description;
  bool read_only = false;
  std::string signature;  // name and arguments, required ones marked "*" (the prompt's long form)
};
struct McpServer {
  std::string name;
  std::vector<McpTool> tools;
  bool ready = true;  // a server still starting (or failed) has no tools yet
  bool failed = false;  // known to be down: its start failed (`error`); tried again in the background
  std::string error;
};
struct McpPort {
  // The configured servers, their starts begun; those not ready have no tools.
  std::function<std::vector<McpServer>()> servers;
  // The named server once a start under way has ended (waited for until `until` at most, ended
  // early by `stop`, never for a server known to be down); none when no such server is configured.
  std::function<std::optional<McpServer>(std::string_view server, std::chrono::steady_clock::time_point until,
                                         std::stop_token stop)>
      await_server;
  std::function<std::string(std::string_view server, std::string_view tool)> tool_detail;
  // The result text, or the error; `is_error` set when the tool reported an error.
  struct Result {
    std::string text;
    bool is_error = false;
  };
  // A stop ends the call and tells the server; a start still under way is waited for until
  // `wait_until` at most (the same end as the task's await_server of that server).
  std::function<std::expected<Result, std::string>(std::string_view server, std::string_view tool,
                                                   const nlohmann::json& arguments, std::stop_token stop,
                                                   std::chrono::steady_clock::time_point wait_until)>
      call_tool;
};
McpPort missing_mcp();

// The export guard ("Diff-Guard"): files leaving the sandbox wait there for the user's approval.
struct ExportPort {
  struct Staged {
    std::string name;
    std::optional<std::string> blocked_type;  // the file type when the security settings block it
  };
  using Stage = std::function<std::expected<Staged, std::string>(std::string_view relative_path, std::string_view data)>;
  Stage stage;       // a file's bytes (share_file): text or a binary payload
  Stage stage_text;  // a text the agent wrote (write_file)
};
inline constexpr std::string_view kExportMissing = "the export guard is not available in this build";
ExportPort missing_export();

// The creative apps' render queue: a held slot (released by the returned function), no queue, or
// cancelled.
struct RenderSlot {
  enum class Kind { held, no_queue, cancelled } kind = Kind::no_queue;
  std::function<void()> release;
};
using RenderQueue = std::function<RenderSlot(const std::function<bool()>& cancelled)>;
// Whether a command is a render command of the creative apps (an export of the video tool, a
// render of the effects tool).
using RenderCommandTest = std::function<bool(std::string_view command)>;

}  // namespace velk::agent
