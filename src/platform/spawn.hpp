#pragma once
// Starting a helper program of the desktop (xdg-open, xdg-mime) from an argument vector. No shell
// ever sees the arguments.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace velk::platform {

// Starts argv[0] (looked up in PATH) with standard input, output and error on /dev/null.
// `wait` limits how long to wait for its end: zero means "do not wait" (the child is reaped by a
// background thread, and what it opens for the user stays). A waited helper runs in a process
// group of its own with everything it starts, which ends when the helper is done, when it takes
// too long and when the program ends, however it ends. The result is the exit code, or 0 when not
// waited for; an error when it could not start ("not_found" when the program does not exist) or
// did not end in time ("timed_out").
std::expected<int, std::string> run_helper(const std::vector<std::string>& argv,
                                           std::chrono::milliseconds wait);

}  // namespace velk::platform
