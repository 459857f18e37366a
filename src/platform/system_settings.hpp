#pragma once
// The system's own settings pages that the window opens for the user: the sound page and the
// microphone page. On this desktop both are the sound server's mixer, on its output or its input
// devices.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

// The command line of a page: kind "sound" or "microphone" (exactly); any other kind is refused
// with "unknown settings page".
std::expected<std::vector<std::string>, std::string> system_settings_command(std::string_view kind);

// Starts the page's program without waiting for it. Errors: "unknown settings page" (nothing
// started), or the start failure's text.
std::expected<void, std::string> open_system_settings(std::string_view kind);

}  // namespace velk::platform
