/*
 * Gets both views of the desktop by running shell commands through `exec` and judging their
 * output. Pictures all come from `capture`; text comes from `read_screen`, and
 * `screenshot_with_text` turns to text recognition when that read is too sparse. The entry points
 * differ in what they do first: some call `ensure_started`, while the `_if_running` ones check
 * `is_running` and then wait for the screen to settle. No state is kept here between calls.
 */
#include "desktop/screen.hpp"

#include <thread>

#include <fmt/format.h>

#include "desktop/env.hpp"
#include "desktop/health.hpp"
#include "desktop/ocr.hpp"
#include "desktop/session.hpp"
#include "desktop/status.hpp"
#include "desktop/windows.hpp"
#include "desktop/words.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"

namespace velk::desktop {
namespace {

using namespace std::chrono_literals;

}  // namespace

std::expected<std::string, std::string> capture(const DesktopState& desktop, std::uint32_t width) {
  auto run = exec(desktop, fmt::format("import -display :7 -window root -resize {}x png:- | base64 -w0", width), 30s);
  if (!run) return std::unexpected(run.error());
  std::string out = trim(run->stdout_text);
  // Unless pipefail is set, a pipeline reports the status of its last command, so `import` can
  // fail while `code` is still 0. The length check catches the empty or tiny output that leaves.
  if (run->code == 0 && out.size() >= 100) return out;
  return std::unexpected(i18n::fill(tr("Screenshot failed: {0}", "Screenshot fehlgeschlagen: {0}",
                                       "Falló la captura de pantalla: {0}"), {trim(run->stderr_text)}));
}

std::optional<std::string> capture_if_running(const DesktopState& desktop) {
  // Checked before the sleep, so a stopped desktop costs no wait.
  if (!is_running(desktop)) return std::nullopt;
  std::this_thread::sleep_for(350ms);
  auto shot = capture(desktop);
  if (!shot) return std::nullopt;
  return *shot;
}

// Unlike `screenshot`, this emits no action or gesture, so the capture goes unannounced.
std::expected<std::string, std::string> snapshot_png(const DesktopState& desktop, std::uint32_t width) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  return capture(desktop, width);
}

std::expected<std::string, std::string> screenshot(const DesktopState& desktop) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  emit_action(desktop, action_label("act_screenshot"));
  emit_gesture(desktop, "look");
  return capture(desktop);
}

bool screen_text_rich(std::string_view text) {
  int content = 0;
  for (auto line : helpers::split_lines(text)) {
    // `size()` counts bytes: "OK" is skipped, while "…" takes three bytes in UTF-8 and needs its
    // own test. For example, "Window: Files", "OK", "File", "Edit" gives 2 and is not rich; adding
    // "View" gives 3 and is.
    if (line.size() <= 2 || line.starts_with("Window:") || line.starts_with("NO_") || line.starts_with("…")) continue;
    ++content;
  }
  return content > 2;
}

std::optional<ScreenText> read_screen(const DesktopState& desktop, std::uint32_t max_lines) {
  auto run = exec(desktop, fmt::format("velk-screen {} 2>/dev/null", max_lines), 20s);
  // The script's exit code is not looked at: a run that prints nothing still returns a
  // `ScreenText`, empty and not rich.
  if (!run) return std::nullopt;
  ScreenText out;
  out.text = trim(run->stdout_text);
  // The marker only triggers the tool check; the text is still returned.
  if (out.text.find("NO_ATSPI") != std::string::npos) spawn_tool_check(desktop);
  out.rich = screen_text_rich(out.text);
  return out;
}

std::optional<std::string> read_screen_if_running(const DesktopState& desktop, std::uint32_t max_lines) {
  if (!is_running(desktop)) return std::nullopt;
  std::this_thread::sleep_for(350ms);
  auto read = read_screen(desktop, max_lines);
  // A sparse read counts as no result here, with no fallback to text recognition.
  if (!read || !read->rich) return std::nullopt;
  return read->text;
}

std::expected<std::string, std::string> screenshot_with_text(const DesktopState& desktop, std::uint32_t max_items,
                                                             bool only_if_running) {
  if (!only_if_running) {
    if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
    emit_action(desktop, action_label("act_screenshot"));
    emit_gesture(desktop, "look");
  } else {
    if (!is_running(desktop)) return std::unexpected(std::string());
    std::this_thread::sleep_for(350ms);
  }
  auto read = read_screen(desktop, max_items);
  if (!read) {
    return std::unexpected(std::string(tr("The screen could not be read.", "Der Bildschirm konnte nicht gelesen werden.",
                                          "No se pudo leer la pantalla.")));
  }
  if (read->rich) return read->text;
  // Kept from the sparse read so that the recognised text can still be headed by its window.
  std::string window_line;
  for (auto line : helpers::split_lines(read->text)) {
    if (line.starts_with("Window:")) {
      window_line = std::string(line);
      break;
    }
  }
  auto run = exec(desktop, ocr_script(200), 45s);
  if (!run) return std::unexpected(run.error());
  if (run->stdout_text.find("NO_OCR") != std::string::npos) {
    spawn_tool_check(desktop);
    // Without text recognition the window line alone still counts as success.
    if (!window_line.empty()) return window_line;
    return std::unexpected(ocr_installing_text());
  }
  auto lines = ocr_text_lines(parse_ocr_tsv(run->stdout_text, 2), max_items);
  std::string runs;
  for (const auto& l : lines) {
    if (!runs.empty()) runs += '\n';
    runs += l;
  }
  if (runs.empty() && window_line.empty()) {
    return std::unexpected(std::string(tr("(no open windows)", "(keine offenen Fenster)",
                                          "(no hay ventanas abiertas)")));
  }
  // With only one part present it is returned alone, without a stray newline. With both, "Window:
  // Files" and the runs "Open" and "Save" become three lines, the window line coming on top of the
  // runs that `max_items` governs.
  if (window_line.empty()) return runs;
  if (runs.empty()) return window_line;
  return window_line + "\n" + runs;
}

}  // namespace velk::desktop
