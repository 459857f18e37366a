/*
 * Turns a page name into a pavucontrol command line and starts it through run_helper; an unknown
 * name is refused before anything starts.
 */
#include "platform/system_settings.hpp"

#include "platform/spawn.hpp"

namespace velk::platform {

std::expected<std::vector<std::string>, std::string> system_settings_command(std::string_view kind) {
  // pavucontrol's tabs: 3 output devices, 4 input devices.
  if (kind == "sound") return std::vector<std::string>{"pavucontrol", "--tab=3"};
  if (kind == "microphone") return std::vector<std::string>{"pavucontrol", "--tab=4"};
  return std::unexpected(std::string("unknown settings page"));
}

std::expected<void, std::string> open_system_settings(std::string_view kind) {
  auto command = system_settings_command(kind);
  if (!command) return std::unexpected(command.error());
  // A zero wait returns once the program has started, so its exit code is never seen here and the
  // mixer stays open.
  auto started = run_helper(*command, std::chrono::milliseconds(0));
  if (!started) return std::unexpected(started.error() == "not_found" ? "pavucontrol is not installed" : started.error());
  return {};
}

}  // namespace velk::platform
