#pragma once
// The agent's input on the sandbox desktop: the pointer glide and clicks, dragging, scrolling,
// keys, typing (typed or pasted), typing into a named field, pointing at a place and the primary
// selection. Each action shows itself in the live view before it takes effect.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/state.hpp"
#include "desktop/windows.hpp"

namespace velk::desktop {

using Done = std::expected<void, std::string>;
using TextResult = std::expected<std::string, std::string>;

// The point limited to the desktop (0 … width−1, 0 … height−1).
std::pair<std::int32_t, std::int32_t> clamp_point(const DesktopState& desktop, std::int32_t x, std::int32_t y);
// The pointer event and the glide (18 eased steps).
Done move_pointer(const DesktopState& desktop, std::int32_t x, std::int32_t y);
// The glide script (exposed for tests).
std::string glide_script(std::int32_t x, std::int32_t y);
// Clicks `clicks` times (0 counts as 1) with X button `button` at a desktop point.
Done click_at(const DesktopState& desktop, std::string_view label, std::int32_t x, std::int32_t y, std::uint8_t button,
              std::uint8_t clicks);
// The click tool's coordinate form: one left click, labelled "x,y".
TextResult click_at_task(const DesktopState& desktop, std::int32_t x, std::int32_t y);
Done drag(const DesktopState& desktop, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2);
Done scroll(const DesktopState& desktop, bool down);
Done press_key(const DesktopState& desktop, std::string_view keys);
// true: pasted through the clipboard.
std::expected<bool, std::string> type_text(const DesktopState& desktop, std::string_view text);
std::expected<bool, std::string> type_into_field(const DesktopState& desktop, std::string_view field,
                                                 std::string_view text);
TextResult point(const DesktopState& desktop, std::string_view target);
std::string read_primary_selection(const DesktopState& desktop, std::size_t max_chars);

// An editable (or any) control of the front window by name, through the screen reader.
std::optional<FoundControl> find_control(const DesktopState& desktop, std::string_view name, bool edit_only);

// "x,y" or "x y": exactly two signed 32-bit numbers.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_xy(std::string_view text);

// Whether a typed text looks like a secret (a key, a token, a password-like word); such texts are
// shown and logged as a mask.
bool looks_secret(std::string_view text);
// The text as the live view and the edit log may show it.
std::string shown_text(std::string_view text, bool secret);

// The typing script's parts (exposed for tests).
bool use_clipboard(std::string_view kind, std::size_t chars);
std::string paste_script(std::string_view text);
std::string type_script(std::string_view text);

}  // namespace velk::desktop
