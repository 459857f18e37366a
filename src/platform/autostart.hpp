#pragma once
// Start at login for the current user: an XDG autostart entry that starts the program with the
// single argument "--autostart".
#include <expected>
#include <filesystem>
#include <string>

namespace velk::platform {

struct AutostartConfig {
  std::filesystem::path config_home;  // empty: $XDG_CONFIG_HOME or ~/.config
};

// <config_home>/autostart/velk.desktop
std::filesystem::path autostart_entry_path(const AutostartConfig& config = {});

// The entry's text for `program`.
std::string autostart_entry(const std::filesystem::path& program);

// Writes the entry (replacing an older one, so a moved program is found again).
std::expected<void, std::string> enable_start_at_login(const std::filesystem::path& program,
                                                       const AutostartConfig& config = {});

// Removes the entry; no entry is not an error.
std::expected<void, std::string> disable_start_at_login(const AutostartConfig& config = {});

// True when the entry exists and is not switched off with Hidden=true.
bool start_at_login_enabled(const AutostartConfig& config = {});

}  // namespace velk::platform
