#pragma once
// Making this program the user's handler of its own URL scheme ("velk://…").
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/known_folders.hpp"

namespace velk::platform {

struct SchemeConfig {
  std::filesystem::path data_home;    // empty: $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path config_home;  // empty: $XDG_CONFIG_HOME or ~/.config (for mimeapps.list)
  std::string xdg_mime = "xdg-mime";  // tests name a missing program to take the fallback
  std::chrono::milliseconds helper_limit{10000};  // how long xdg-mime may take
};

// The text of the desktop entry that opens `program` with a link as its single argument.
std::string scheme_desktop_entry(const std::filesystem::path& program);

// The text of mimeapps.list after making velk.desktop the default for "x-scheme-handler/<scheme>":
// the line is set in [Default Applications] (created when missing); everything else is kept.
std::string set_default_handler(std::string_view mimeapps_text, std::string_view scheme,
                                std::string_view desktop_file);

// Writes <data_home>/applications/velk.desktop for the current user and makes it the default
// handler of the scheme "velk" (through xdg-mime, else by editing mimeapps.list). Never fails
// towards its caller; returns true when both steps succeeded.
bool register_url_scheme(const std::filesystem::path& program, const SchemeConfig& config = {});

}  // namespace velk::platform
