#pragma once
// Programs on the sandbox desktop: everyday words to command candidates, starting a program (or
// raising its open window), waiting for a new window, opening files and folders in a suitable
// program, desktop starters, the sandbox's program lists, the creative apps' links and the folder
// under a drop point.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/state.hpp"
#include "desktop/windows.hpp"

namespace velk::desktop {

using TextOutcome = std::expected<std::string, std::string>;

// The command candidates of a program word; none when the word has none.
std::optional<std::vector<std::string>> app_aliases(std::string_view name);
// The creative apps' links put last on PATH, then the shell function that prints the first
// candidate whose program exists.
std::string first_function();
std::string launch_script(const std::vector<std::string>& candidates);
TextOutcome launch_app(const DesktopState& desktop, std::string_view name);
// A window whose title contains `name` (when given), else one not in `before`; brought to the front.
std::optional<DesktopWindow> wait_for_window(const DesktopState& desktop, const std::vector<DesktopWindow>& before,
                                             std::string_view name, std::chrono::seconds limit);
// A shell command that starts a windowed program (the shell tool then adds a hint).
bool starts_gui_program(std::string_view command);

// The rest of every "STARTED " line.
std::vector<std::string> started_lines(std::string_view output);
// The open script: the program by the file's extension, creative file type or MIME type.
std::string open_script(std::string_view path);
// The display name and window name of a path.
std::string display_name(std::string_view path);
std::string window_name(std::string_view display);
TextOutcome open_path(const DesktopState& desktop, std::string_view path);
// Opens a file with a named program (one instance per program started this way).
TextOutcome open_file(const DesktopState& desktop, std::string_view path, std::string_view program);
// A plain program name: 1 to 60 bytes of ASCII letters, digits, ".", "_", "+", "-".
bool plain_program_name(std::string_view name);

struct ShortcutPlan {
  std::string mode;  // url, path or app
  std::string arg;
};
// What create_shortcut would write, or the refusal text.
std::expected<ShortcutPlan, std::string> plan_shortcut(std::string_view argument);
std::string shortcut_script(const ShortcutPlan& plan);
TextOutcome create_shortcut(const DesktopState& desktop, std::string_view argument);

struct ProgramLists {
  std::vector<std::string> here, other;
};
// The "here:" and "other:" lines of the sandbox's program record (desktop::package_line each).
ProgramLists parse_program_lists(std::string_view output);
std::string program_list_script();
// The record: the program-list script's output in the sandbox (Options::program_record in tests);
// empty when the sandbox cannot be read.
std::string program_record(const DesktopState& desktop);
ProgramLists installed_programs(const DesktopState& desktop);
void link_zorv_apps(const DesktopState& desktop);
std::string drop_target_script(std::int32_t x, std::int32_t y);
// The sandbox folder under the point, else the fallback.
std::string drop_target(const DesktopState& desktop, std::int32_t x, std::int32_t y, std::string_view fallback);

}  // namespace velk::desktop
