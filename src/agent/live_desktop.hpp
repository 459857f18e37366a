#pragma once
// What the model learns about the live desktop it shares with the user: the prompt section with
// the window in front, the other windows, a tip for the program in front, a dialog warning, the
// agent's own recent actions and the user's last selection; the pointing-word test; a browser
// page as text; the screen size text. Pure; none fails.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/services.hpp"
#include "i18n/i18n.hpp"

namespace velk::desktop_edits {
struct DesktopEditLog;
}

namespace velk::agent {

// The section; German and Spanish texts for those interface languages, English otherwise.
// `recent` is most recently used window first.
std::string describe_live_desktop(const std::vector<LiveWindow>& windows, std::string_view selected,
                                  const std::vector<WindowActions>& recent, i18n::Lang lang);

// The desktop items the section shows: the session list's windows with the agent's inputs, copied
// under `lock`, of which those whose newest input is younger than two hours at `now` (seconds
// since 1970) stay, most recently used first.
std::vector<WindowActions> desktop_items_snapshot(std::mutex& lock, const desktop_edits::DesktopEditLog& log,
                                                  std::int64_t now);

// True when the request points at what is on the screen ("hier", "this window", "look at", ...).
bool here_words(std::string_view request);

// The page as text for the model: title, address, scroll position, numbered elements and the page
// text cut to `max_text_chars`. German for a German interface, English otherwise.
std::string render_page_snapshot(const PageSnapshot& page, std::size_t max_text_chars, i18n::Lang lang);
std::string render_page_snapshot(const PageSnapshot& page, std::size_t max_text_chars);

// "1600×900".
std::string screen_size_text(std::uint32_t width, std::uint32_t height);

// The desktop's part of a task's system prompt: the screen size, then, while the desktop runs,
// the live section. `active_seen` tells whether a window had the input focus.
std::string live_desktop_sections(const DesktopPort& desktop, i18n::Lang lang, bool& active_seen);

}  // namespace velk::agent
