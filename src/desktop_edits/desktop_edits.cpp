/*
 * Keeps two views of the same inputs: undo counts in pending and a bounded list of notes per
 * window in recent. record feeds both, so one call may change the undo list, the note list or
 * both. count_edit_keys turns key combinations into a number of edits, and take_pending hands the
 * undo list out and leaves it empty. State lives only in the caller's log.
 */
#include "desktop_edits/desktop_edits.hpp"

#include <algorithm>
#include <limits>

#include "helpers/unicode.hpp"
#include "util/ascii.hpp"

namespace velk::desktop_edits {
namespace {

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool counted_kind(std::string_view kind) {
  return one_of(kind, {"calc", "mail", "writer", "editor", "impress", "browser"});
}

void record(DesktopEditLog& log, std::uint64_t window, std::string_view title, std::string_view kind,
            std::string_view note, std::int32_t count, std::int64_t now) {
  if (window == 0) return;
  // This runs before the counting below, so an edit passed with the same call survives as a new
  // entry. Entries of other windows stay.
  if (kind == "browser" && note.find("Return") != std::string_view::npos) {
    std::erase_if(log.pending, [window](const DesktopEdit& e) { return e.window == window; });
  }
  if (count != 0 && counted_kind(kind)) {
    // Only the newest entry can grow. Edits in windows 7, 8, 7 give three entries, which keeps the
    // order in which undo must walk back.
    if (!log.pending.empty() && log.pending.back().window == window) {
      auto& last = log.pending.back();
      // Added in 64 bits, since two 32-bit counts can overflow before the clamp.
      const std::int64_t sum = static_cast<std::int64_t>(last.count) + count;
      last.count = static_cast<std::int32_t>(std::clamp<std::int64_t>(
          sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
      last.title = std::string(title);
    } else {
      log.pending.push_back({std::string(title), window, count});
    }
  }
  // Runs before the lookup, so a window idle for 7200 s loses its old notes even when this very
  // input is for it.
  std::erase_if(log.recent, [now](const WindowInputs& w) {
    return w.entries.empty() || now - w.entries.back().first >= kRecentSeconds;
  });
  WindowInputs mine;
  auto it = std::find_if(log.recent.begin(), log.recent.end(), [window](const WindowInputs& w) { return w.window == window; });
  if (it != log.recent.end()) {
    mine = std::move(*it);
    // Taken out and put back at the front, which keeps one entry per window and leaves the least
    // recently used at the end for the resize to drop.
    log.recent.erase(it);
  }
  mine.window = window;
  mine.title = std::string(title);
  mine.entries.emplace_back(now, std::string(helpers::first_chars(note, kMaxNoteChars)));
  while (mine.entries.size() > kMaxEntries) mine.entries.erase(mine.entries.begin());
  log.recent.insert(log.recent.begin(), std::move(mine));
  if (log.recent.size() > kMaxWindows) log.recent.resize(kMaxWindows);
}

std::vector<DesktopEdit> take_pending(DesktopEditLog& log) {
  std::vector<DesktopEdit> out = std::move(log.pending);
  log.pending.clear();
  std::reverse(out.begin(), out.end());
  return out;
}

std::int32_t pending_total(const DesktopEditLog& log) {
  std::int64_t sum = 0;
  for (const auto& e : log.pending) sum += e.count;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t count_edit_keys(std::string_view kind, const std::vector<std::string>& combos) {
  std::uint32_t n = 0;
  const bool text_kind = one_of(kind, {"mail", "writer", "editor", "impress"});
  for (const auto& raw : combos) {
    const std::string c = util::lower_ascii(raw);
    bool edit = one_of(c, {"delete", "backspace", "f12", "shift+f12", "ctrl+shift+v", "ctrl+v", "ctrl+x", "ctrl+b",
                           "ctrl+i", "ctrl+u", "ctrl+e", "ctrl+r", "ctrl+j", "ctrl+d", "ctrl+m"});
    // Exactly one digit: "ctrl+7" has six characters and counts, "ctrl+77" has seven and does not.
    if (c.size() == 6 && c.starts_with("ctrl+") && c[5] >= '0' && c[5] <= '9') edit = true;
    if (c == "ctrl+l" && kind != "browser") edit = true;
    if ((c == "tab" || c == "return") && text_kind) edit = true;
    if (edit) ++n;
  }
  return n;
}

}  // namespace velk::desktop_edits
