/*
 * Takes the pending edits out of the shared log, replays ctrl+z in each window through a shell
 * script, and puts back those that failed. The log's lock is held only while taking and returning,
 * not during the replays, so new edits can be recorded meanwhile.
 */
#include "desktop/undo.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/env.hpp"
#include "desktop/session.hpp"
#include "desktop/status.hpp"
#include "desktop/windows.hpp"
#include "desktop/words.hpp"
#include "i18n/i18n.hpp"

namespace velk::desktop {

std::string undo_script(std::uint64_t window, std::int32_t count) {
  // A count of 0 becomes 1 and 500 becomes 200; 200 presses at 90 ms are about 18 s, inside the 30
  // s undo_edits allows.
  const int n = std::clamp<std::int32_t>(count, 1, 200);
  return fmt::format(
      "xdotool getwindowname {0} >/dev/null 2>&1 || exit 4\n"
      "xdotool windowactivate --sync {0} 2>/dev/null; sleep 0.25\n"
      "[ \"$(xdotool getactivewindow 2>/dev/null)\" = {0} ] || exit 5\n"
      "xdotool key --clearmodifiers --delay 90 --repeat {1} ctrl+z\n",
      window, n);
}

std::expected<std::vector<std::string>, std::string> undo_edits(const DesktopState& desktop, bool busy) {
  if (busy) {
    return std::unexpected(std::string(
        i18n::pick("Wait until the task is done.", "Warte, bis die Aufgabe fertig ist.", "Espera a que termine la tarea.")));
  }
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  std::vector<desktop_edits::DesktopEdit> taken;
  {
    std::lock_guard lock(desktop.shared->edits_lock);
    taken = desktop_edits::take_pending(desktop.shared->edits);
  }
  std::vector<std::string> titles;
  std::vector<desktop_edits::DesktopEdit> kept;  // newest first
  for (const auto& edit : taken) {
    auto run = exec(desktop, undo_script(edit.window, edit.count), std::chrono::seconds(30));
    if (run && run->code == 0) {
      titles.push_back(edit.title);
    } else if (!run || run->code != 4) {
      // The window exists but was not in front, or the run failed: nothing was undone there.
      kept.push_back(edit);
    }
  }
  std::int32_t left = 0;
  {
    std::lock_guard lock(desktop.shared->edits_lock);
    auto& pending = desktop.shared->edits.pending;
    // Kept edits run newest first but the log holds oldest first, hence the reversal. Kept C, A
    // become A, C and go before a D recorded during the replays, giving A, C, D.
    std::reverse(kept.begin(), kept.end());
    pending.insert(pending.begin(), kept.begin(), kept.end());
    left = desktop_edits::pending_total(desktop.shared->edits);
  }
  emit_action(desktop, action_label("act_undo"));
  emit_edit_count(desktop, left);
  return titles;
}

}  // namespace velk::desktop
