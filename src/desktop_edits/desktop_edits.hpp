#pragma once
// The log of the agent's inputs on the sandbox desktop: the pending edits that "undo" replays as
// ctrl+z per window (newest window first), and the recent inputs per window that the agent sees in
// its prompt. The owner keeps the log behind its own mutex; these functions never lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::desktop_edits {

struct DesktopEdit {
  std::string title;         // the window's title when the edit was last counted
  std::uint64_t window = 0;  // the X window id
  std::int32_t count = 0;    // undo steps
};

struct WindowInputs {
  std::string title;
  std::vector<std::pair<std::int64_t, std::string>> entries;  // (unix seconds, note), oldest first
  std::uint64_t window = 0;
};

struct DesktopEditLog {
  std::vector<DesktopEdit> pending;  // oldest first
  std::vector<WindowInputs> recent;  // most recently used window first
};

inline constexpr std::size_t kMaxWindows = 12;
inline constexpr std::size_t kMaxEntries = 8;
inline constexpr std::size_t kMaxNoteChars = 120;
inline constexpr std::int64_t kRecentSeconds = 7200;

// Whether edits in windows of this program kind count for undo.
bool counted_kind(std::string_view kind);

// Records one input on a window at `now`; nothing happens for window id 0.
void record(DesktopEditLog& log, std::uint64_t window, std::string_view title, std::string_view kind,
            std::string_view note, std::int32_t count, std::int64_t now);

// Moves the pending edits out, newest first.
std::vector<DesktopEdit> take_pending(DesktopEditLog& log);

// The sum of the pending counts (saturating at the 32-bit range).
std::int32_t pending_total(const DesktopEditLog& log);

// How many of the (normalized) key combinations are edits in a window of this kind.
std::uint32_t count_edit_keys(std::string_view kind, const std::vector<std::string>& combos);

}  // namespace velk::desktop_edits
