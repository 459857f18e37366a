#pragma once
// The desktop environment of every desktop command and of the agents' own sandbox commands:
// display :7, the X11 back ends, velk's home and locale, and the GPU line when the desktop renders
// on the host's graphics card. The creative apps' program folder in the home comes last on PATH,
// and only where a program is started on purpose (the agents' commands, the starts by name).
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/state.hpp"
#include "util/process.hpp"

namespace velk::desktop {

// The three-line prefix (the third line, the GPU line, is usually empty).
std::string env_prefix();
// The line that puts the folder of the creative apps' links (kZorvBin) last on PATH: their
// command names start them, and nothing there can stand in for a program of the system.
std::string zorv_path_line();
// env_prefix() and zorv_path_line(): the environment of the agents' own commands.
std::string task_env_prefix();
// Every display assignment and display option of the script rewritten to :7.
std::string pin_display(std::string_view script);

// The process-wide GPU environment line (empty until the session start sets one).
std::string gpu_line();
void set_gpu_line(std::string line);

// Runs the script as velk with the prefix in front through the command channel, and counts as a
// use of the desktop. A time-out is exit code 124, not an error.
std::expected<util::CommandOutput, std::string> exec(const DesktopState& desktop, std::string_view script,
                                                     std::chrono::seconds limit);

// A value single-quoted for a shell script.
std::string quote(std::string_view value);
// "(rm -f <log> && set -C && exec <command> ><log> 2>&1 </dev/null)": the program's log in /tmp is
// made new, never written through a link or a file that a task left in its place (with noclobber
// the shell opens it only as a new file, so the command does not start when something appeared
// there). One command: it chains with && and ||, and in the background $! is the program's.
std::string logged(std::string_view command, std::string_view log);

}  // namespace velk::desktop
