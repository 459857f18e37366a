/*
 * Builds ports for neighbours that are absent, out of small functions that answer at once and do
 * no work. The answer follows the return type: std::expected carries a "not available" text as its
 * error, a lookup gives an empty list, text or optional, and a call without a result does nothing.
 * A sandbox command instead reports its failure through exit code and error text. The lambdas hold
 * at most a copy of a stateless helper, so a port can be copied and kept after its builder
 * returns.
 */
#include "agent/services.hpp"

#include "i18n/i18n.hpp"

namespace velk::agent {

// 127 is the status a shell gives for a command it cannot find, so code that checks exit codes
// sees an ordinary failure. The note goes to stderr_text and stdout_text stays empty, so it is not
// mistaken for a command's output.
SandboxOutput no_sandbox_output() {
  SandboxOutput out;
  out.code = 127;
  out.stderr_text = std::string(i18n::pick("No sandbox is set up yet.", "Es ist noch keine Sandbox eingerichtet.",
                                           "Todavía no hay ningún sandbox configurado."));
  return out;
}

SandboxPort missing_sandbox() {
  SandboxPort p;
  // The output is built anew on each call and not stored in the port, so the note's language is
  // picked when the command is asked for.
  p.run = [](std::string_view, std::chrono::seconds, std::stop_token) { return no_sandbox_output(); };
  p.run_as_root = p.run;
  p.resolve_path = [](std::string_view) -> std::expected<std::string, std::string> {
    // Reuses the note of the failed command, so a path lookup and a command give the user the same
    // reason.
    return std::unexpected(no_sandbox_output().stderr_text);
  };
  p.ready = [] { return false; };
  p.install_packages = [](std::string_view) { return no_sandbox_output(); };
  return p;
}

DesktopPort missing_desktop() {
  using Text = DesktopPort::Text;
  // One helper serves operations with different value types, because std::unexpected<std::string>
  // converts to any std::expected whose error is a string. The lambdas below capture it by value,
  // as a reference would dangle once this function returns.
  auto no = [] { return std::unexpected(std::string(kDesktopMissing)); };
  DesktopPort d;
  d.running = [] { return false; };
  d.browser_window_open = [] { return false; };
  // A void call has no way to report a failure, so the gesture is dropped silently; settle_page
  // and fit_to_viewer do the same.
  d.emit_gesture = [](std::string_view) {};
  d.click_at_task = [no](std::int32_t, std::int32_t, std::string_view) -> Text { return no(); };
  d.click_at = [no](std::int32_t, std::int32_t, int, int, std::string_view) -> Text { return no(); };
  d.click_element = [no](std::uint32_t) -> Text { return no(); };
  d.click = [no](std::string_view) -> Text { return no(); };
  d.drag = [no](std::int32_t, std::int32_t, std::int32_t, std::int32_t) -> Text { return no(); };
  d.type_text = [no](std::string_view) -> std::expected<bool, std::string> { return no(); };
  d.type_into_field = [no](std::string_view, std::string_view) -> Text { return no(); };
  d.press_key = [no](std::string_view) -> Text { return no(); };
  d.scroll = [no](bool) -> Text { return no(); };
  d.point = [no](std::string_view) -> Text { return no(); };
  d.screenshot = [no]() -> std::expected<DesktopPort::Shot, std::string> { return no(); };
  d.screenshot_with_text = [no](std::uint32_t) -> Text { return no(); };
  // The three "if running" calls give nullopt and not the error text: for the task loop a desktop
  // that is not running is a normal state with nothing to show, not a failed step.
  d.screen_text_if_running = [](std::uint32_t) -> std::optional<std::string> { return std::nullopt; };
  d.screen_with_text_if_running = [](std::uint32_t) -> std::optional<std::string> { return std::nullopt; };
  d.capture_if_running = []() -> std::optional<DesktopPort::Shot> { return std::nullopt; };
  d.read_page = [no]() -> std::expected<PageSnapshot, std::string> { return no(); };
  d.settle_page = [] {};
  d.navigate = [no](std::string_view) -> std::expected<PageSnapshot, std::string> { return no(); };
  d.list_windows = [no]() -> Text { return no(); };
  d.focus_window = [no](std::string_view) -> Text { return no(); };
  d.close_window = [no](std::string_view) -> Text { return no(); };
  d.launch_app = [no](std::string_view) -> Text { return no(); };
  d.create_shortcut = [no](std::string_view) -> Text { return no(); };
  d.open_path = [no](std::string_view) -> Text { return no(); };
  d.fit_to_viewer = [] {};
  return d;
}

MemoryPort missing_memory() {
  auto no = [] { return std::unexpected(std::string(kMemoryMissing)); };
  MemoryPort m;
  m.remember_note = [no](std::string_view) -> std::expected<MemoryPort::Remembered, std::string> { return no(); };
  m.remember_user = [no](std::string_view) -> std::expected<std::string, std::string> { return no(); };
  // Reading from the absent vault looks like reading an empty one, so a prompt simply gets no
  // notes or lessons. Only calls that must confirm a saved entry, such as remember_note and
  // write_lesson, return the error.
  m.recall = [](std::string_view) { return std::vector<MemoryPort::Note>{}; };
  m.core_notes = [] { return std::string(); };
  m.lessons_for_prompt = [](std::string_view) { return std::string(); };
  m.lessons_after_failure = [](std::string_view) { return std::string(); };
  m.recipes_for_prompt = [](std::string_view) { return std::string(); };
  m.notes_for_prompt = [](std::string_view) { return std::string(); };
  m.notes_up_to = [](std::string_view, std::size_t) { return std::string(); };
  m.write_lesson = [no](std::string_view, std::string_view, std::string_view, std::string_view)
      -> std::expected<std::string, std::string> { return no(); };
  m.finish_task_note = [](const MemoryPort::TaskNote&) {};
  m.list_notes = [] { return std::vector<MemoryPort::Note>{}; };
  // false tells the caller that no lesson was changed.
  m.reflect_lesson = [](std::string_view, std::string_view, std::string_view, bool) { return false; };
  m.solve_lesson = [](std::string_view, std::string_view, std::string_view) {};
  m.mark_web = [] {};
  return m;
}

SkillsPort missing_skills() {
  auto no = [] { return std::unexpected(std::string(kSkillsMissing)); };
  SkillsPort s;
  s.save_skill = [no](std::string_view) -> std::expected<SkillInfo, std::string> { return no(); };
  s.approval_question = [](const SkillInfo& skill) { return skill.name; };
  s.approval_outcome = [no](const SkillInfo&, std::optional<bool>) -> std::expected<std::string, std::string> {
    return no();
  };
  s.find_skill = [](std::string_view) { return std::optional<SkillInfo>(); };
  s.record_use = [](const SkillInfo&) {};
  s.skill_names = [] { return std::vector<std::string>{}; };
  s.copy_to_sandbox = [no](const SkillInfo&) -> std::expected<std::string, std::string> { return no(); };
  // Needs no skill store, as everything comes from the argument: name "a" with body "b" gives "#
  // Skill: a", a line break and "b". The folder is ignored.
  s.skill_prompt = [](const SkillInfo& skill, std::optional<std::string>) { return "# Skill: " + skill.name + "\n" + skill.body; };
  s.pick_for_task = [](std::string_view) { return std::vector<SkillInfo>{}; };
  s.prompt_section = [](i18n::Lang) { return std::string(); };
  return s;
}

McpPort missing_mcp() {
  McpPort m;
  m.servers = [] { return std::vector<McpServer>{}; };
  // Joins the two names without looking the tool up, so server "files" and tool "read" give
  // "files.read".
  m.tool_detail = [](std::string_view server, std::string_view tool) {
    return std::string(server) + "." + std::string(tool);
  };
  m.call_tool = [](std::string_view, std::string_view, const nlohmann::json&, std::stop_token,
                   std::chrono::steady_clock::time_point) -> std::expected<McpPort::Result, std::string> {
    // The refusal is the error of the std::expected and not a Result with is_error set, which
    // would mean that a tool ran and reported an error. Neither the stop token nor the time limit
    // is consulted, as nothing is waited for.
    return std::unexpected(std::string("MCP servers are not available in this build."));
  };
  return m;
}

ExportPort missing_export() {
  ExportPort e;
  e.stage = [](std::string_view, std::string_view) -> std::expected<ExportPort::Staged, std::string> {
    return std::unexpected(std::string(kExportMissing));
  };
  // Both entries have the same Stage type, so a copy is enough: text and file bytes are refused
  // with the same message.
  e.stage_text = e.stage;
  return e;
}

}  // namespace velk::agent
