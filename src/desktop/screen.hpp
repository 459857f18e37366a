#pragma once
// The two views of the sandbox desktop: a picture (PNG, base64, scaled to a width) and the screen's
// text, from the accessibility tree (velk-screen) or, where that gives too little, by text
// recognition.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/state.hpp"

namespace velk::desktop {

inline constexpr std::uint32_t kModelImageWidth = 1024;

// The whole screen scaled to `width` pixels wide, as base64 of a PNG (no line breaks).
std::expected<std::string, std::string> capture(const DesktopState& desktop, std::uint32_t width = kModelImageWidth);
// Only while the desktop runs (after 350 ms for the screen to settle).
std::optional<std::string> capture_if_running(const DesktopState& desktop);
// Starts the desktop when needed, then captures.
std::expected<std::string, std::string> snapshot_png(const DesktopState& desktop, std::uint32_t width = kModelImageWidth);
// The screenshot tool: announced in the live view.
std::expected<std::string, std::string> screenshot(const DesktopState& desktop);

struct ScreenText {
  std::string text;
  bool rich = false;  // more than 2 content lines
};
// Whether a screen reader output has more than two content lines.
bool screen_text_rich(std::string_view text);
std::optional<ScreenText> read_screen(const DesktopState& desktop, std::uint32_t max_lines);
std::optional<std::string> read_screen_if_running(const DesktopState& desktop, std::uint32_t max_lines);
// The screen's text for the model: the accessibility read when rich, else its window line and the
// recognised text runs. With `only_if_running` a stopped desktop gives an empty failure at once.
std::expected<std::string, std::string> screenshot_with_text(const DesktopState& desktop, std::uint32_t max_items,
                                                             bool only_if_running);

}  // namespace velk::desktop
