#include "runtime/busy_processes.hpp"

#include <array>

#include "helpers/unicode.hpp"

namespace velk::runtime {

bool is_desktop_daemon(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kPrefixes = {
      "dbus-daemon",     "dbus-launch",     "gpg-agent",       "gvfsd",           "pulseaudio",
      "at-spi-bus-laun", "at-spi2-registr", "chrome_crashpad", "xdg-permission-", "dconf-service"};
  for (auto p : kPrefixes)
    if (name.starts_with(p)) return true;
  return false;
}

std::vector<std::string> busy_process_names(std::string_view output) {
  std::vector<std::string> out;
  for (auto line : helpers::split_lines(output)) {
    line = helpers::trim(line);
    // The command channel's runner of the user is the program's own, not the user's work.
    if (line.empty() || is_desktop_daemon(line) || line == "velk-runner") continue;
    out.emplace_back(line);
  }
  return out;
}

}  // namespace velk::runtime
