#pragma once
// The root-question channel: the root service's watcher ("velk-root --watch", run as root from
// outside the sandbox user's reach) reports questions, the window shows them, and the user's
// answer goes back on the watcher's standard input.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/state.hpp"

namespace velk::desktop {

// Starts (or replaces) the watcher and its reader task. A failure leaves the desktop without root
// questions: every request outside the allow list is then refused at once.
void start_root_watcher(const DesktopState& desktop);
// Reads the watcher's lines from `fd` until it closes: questions become "root_ask" events, gone
// questions "root_ask_done", ended commands a look for new local-only programs.
void watch_root_questions(const DesktopState& desktop, int fd);
// Writes {"id", "allow"} to the watcher. Errors: "no open question" when the window shows no
// question of that id (answered, gone or withdrawn: such an answer does nothing), "no listener",
// or the write's error.
std::expected<void, std::string> root_answer(const DesktopState& desktop, std::string_view id, bool allow);
// Withdraws every open root question whose container `stopped` names, in the service (it refuses
// the request) and in the window ("root_ask_done" {"id", "gone": true, "withdrawn": true}); a
// later answer to one does nothing. Answers how many it withdrew.
std::size_t withdraw_root_questions(const DesktopState& desktop,
                                    const std::function<bool(std::string_view container)>& stopped);

// The words after `prefix` on the first line that starts with it: at most 200, each at most 100
// bytes of ASCII letters, digits and "+._:-".
std::vector<std::string> package_line(std::string_view text, std::string_view prefix);
void snapshot_local_only(const DesktopState& desktop);
void report_local_only(const DesktopState& desktop);

}  // namespace velk::desktop
