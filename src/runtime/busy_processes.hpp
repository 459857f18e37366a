#pragma once
// Which processes of the sandbox user count as work for the keep-awake watcher.
#include <string>
#include <string_view>
#include <vector>

namespace velk::runtime {

// True for the background daemons every graphical desktop leaves running (prefix match, exact
// case, names as the process list cuts them to 15 characters).
bool is_desktop_daemon(std::string_view name);

// The trimmed, non-empty lines of a "ps -o comm=" output that are not desktop daemons nor the
// command channel's runner ("velk-runner"), in order, duplicates kept.
std::vector<std::string> busy_process_names(std::string_view output);

}  // namespace velk::runtime
