#pragma once
// Session health, the desktop size, the stream mode and the background tool check.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/state.hpp"

namespace velk::desktop {

// The log line of a broken session's restart, with the problem found.
void log_stream_broken(std::string_view problem);
// True when it restarted a broken session, false when nothing had to be done, else the restart's error.
std::expected<bool, std::string> check_health(const DesktopState& desktop);

// One of the nine supported sizes ("1600x900", blanks allowed around the parts), else none.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_resolution(std::string_view text);
// The desktop size for a view of W × H.
std::pair<std::int32_t, std::int32_t> target_size(std::int32_t w, std::int32_t h, bool fullscreen,
                                                  std::string_view resolution, std::uint64_t budget);
// Applies a size (kept for later with `defer` while a session runs and the size differs).
void fit(const DesktopState& desktop, std::int32_t w, std::int32_t h, bool mascot, bool defer);
// Applies a fit that was kept for later.
void fit_to_viewer(const DesktopState& desktop);

// "classic", "video", anything else "auto"; a change restarts the stream in the background.
void set_stream_mode(const DesktopState& desktop, std::string_view mode);
void restart_stream(const DesktopState& desktop);
// The viewer gave up on video: classic with note "fail" (reason cleaned, at most 200 characters).
void stream_classic(const DesktopState& desktop, std::string_view reason);
std::string clean_reason(std::string_view reason);

// Tests the eleven helper programs and installs the packages of the missing ones.
void check_tools(const DesktopState& desktop);
void spawn_tool_check(const DesktopState& desktop);
// The packages for a tool-check output (table order).
std::vector<std::string> missing_tool_packages(std::string_view output);

}  // namespace velk::desktop
