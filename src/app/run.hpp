#pragma once
#include <expected>
#include <string>
// The application run: builds the state before any window exists, starts the bridge, runs the
// window (or the headless loop) and, when asked to quit, runs the exit steps in order.
#include <functional>
#include <string>
#include <vector>

#include "app/entry.hpp"

namespace velk::app {

// True exactly when start at login is to open straight into the desktop view: both settings on
// and one argument (the program path included) equal to "--autostart" byte for byte.
bool autostart_desktop(bool start_in_desktop, bool onboarding_completed, const std::vector<std::string>& arguments);

// One step of the way out: its name and its work, which answers a short outcome text.
struct ExitStep {
  std::string name;
  std::function<std::string()> run;
};

// Runs the steps in order, each after the previous one ended, logging one line per step:
// "[VELK][APP] Abschluss <i>/<n>: <name>: <outcome>".
void run_exit_steps(const std::vector<ExitStep>& steps);

// Switches start at login to the setting: on writes the entry for this program, off removes it.
// A failure is logged as "[VELK][AUTOSTART] …".
std::expected<void, std::string> apply_start_at_login(bool start_with_computer);

// The run that main hands to run_entry.
int run_app(RunContext& context);

}  // namespace velk::app
