#pragma once
// The windows of the sandbox desktop: the list (wmctrl, else xdotool), its text for the model,
// finding a window by a loose name, bringing one to the front, closing it, the program kind of a
// window, and the edit recorder every input action reports to.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/state.hpp"

namespace velk::desktop {

struct DesktopWindow {
  std::string klass;  // the WM_CLASS instance up to its first "."
  std::string title;
  std::uint64_t id = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool active = false;
};

// The list script's output → windows, before filtering.
std::vector<DesktopWindow> parse_window_list(std::string_view output);
// The windows wider and taller than 40 pixels with a title; empty when the desktop cannot be read.
std::vector<DesktopWindow> list_windows(const DesktopState& desktop);
// One line per window, or "(no open windows)".
std::string window_list_text(const std::vector<DesktopWindow>& windows);
// Exact title, then title substring, then class substring (case ignored, surrounding quotes and
// apostrophes removed).
std::optional<DesktopWindow> find_window(const std::vector<DesktopWindow>& windows, std::string_view name);
// The program kind: writer, calc, impress, browser, editor, terminal, files, image, pdf, media,
// mail, or "".
std::string window_kind(std::string_view klass, std::string_view title);
// Raises the window and glides the pointer onto its upper middle.
void activate_window(const DesktopState& desktop, const DesktopWindow& window);
std::optional<DesktopWindow> active_window(const DesktopState& desktop);
// The active window is Chromium / any Chromium window is open.
bool browser_in_front(const DesktopState& desktop);
bool browser_window_open(const DesktopState& desktop);
bool is_running(const DesktopState& desktop);

struct FoundControl {
  std::int32_t x = 0, y = 0;
  std::string role;
  std::string name;
};
// The first "AT x,y role "name"" line of the screen reader's find mode.
std::optional<FoundControl> parse_find_line(std::string_view output);

// Records an input on the window in the edit log and announces the pending total (in the
// background). Nothing without a window.
void record_edit(const DesktopState& desktop, const std::optional<DesktopWindow>& window, std::string_view kind,
                 std::string_view note, std::int32_t count);
// {"kind": "edits", "count": n} with the status.
void emit_edit_count(const DesktopState& desktop, std::int32_t count);
// A new task's start: the previous task's pending edits leave the log (its undo no longer reaches
// them); when there were any, the window hears the count 0. The recent inputs per window stay.
// Answers how many edits were dropped.
std::int32_t clear_task_edits(const DesktopState& desktop);

// The window tools; the texts go to the model.
std::expected<std::string, std::string> close_window(const DesktopState& desktop, std::string_view query);
std::expected<std::string, std::string> focus_window(const DesktopState& desktop, std::string_view query);

}  // namespace velk::desktop
