/*
 * Binds the chat agent's desktop seam to the desktop's own actions and turns their results into
 * the agent's types. The port is a bundle of callables, each holding a copy of the desktop state,
 * and those copies share the session, the status and the locks. Failures travel back as error
 * strings in std::expected, and nothing is thrown here on purpose. Research tabs take a second
 * path: each tab address is decoded and checked, then handed to an opener, which on the live
 * desktop is the browser launch.
 */
#include "commands/desktop_port.hpp"

#include <algorithm>
#include <optional>
#include <mutex>
#include <shared_mutex>

#include "agent/live_desktop.hpp"
#include "desktop/browser.hpp"
#include "desktop/health.hpp"
#include "desktop/pointer.hpp"
#include "desktop/programs.hpp"
#include "desktop/screen.hpp"
#include "desktop/status.hpp"
#include "desktop/windows.hpp"

namespace velk::commands {
namespace {

using Text = agent::DesktopPort::Text;

// Takes the page by value so that its strings can be moved out instead of copied; a caller that
// wants to keep its page has to pass a copy.
agent::PageSnapshot to_agent(desktop::PageSnapshot page) {
  agent::PageSnapshot out;
  out.url = std::move(page.url);
  out.title = std::move(page.title);
  out.text = std::move(page.text);
  out.scroll_y = page.scroll_y;
  out.scroll_h = page.scroll_h;
  out.viewport_h = page.viewport_h;
  out.elements.reserve(page.elements.size());
  // The braces fill the agent's element by position, so the order id, kind, label must match its
  // declaration.
  for (auto& e : page.elements) out.elements.push_back({e.id, std::move(e.kind), std::move(e.label)});
  return out;
}

// A failed read keeps its error text unchanged; only a page that is there goes through the
// conversion above.
std::expected<agent::PageSnapshot, std::string> to_agent(std::expected<desktop::PageSnapshot, std::string> page) {
  if (!page) return std::unexpected(std::move(page.error()));
  return to_agent(std::move(*page));
}

// A finished action answers with an empty text: the agent's tool writes its own confirmation.
Text done(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return std::string();
}

// The source address inside a DevTools new-tab address, percent-decoded; none when it is not one
// or names anything but a web page or a file of the sandbox user.
std::optional<std::string> tab_source(std::string_view tab) {
  constexpr std::string_view marker = "/json/new?";
  auto at = tab.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view query = tab.substr(at + marker.size());
  // Gives the value of one hex digit in either case, or -1, which the loop below takes as a broken
  // escape.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < query.size(); ++i) {
    // Only percent escapes are decoded; a plus sign stays a plus and is not turned into a space.
    if (query[i] != '%') {
      out += query[i];
      continue;
    }
    // Both digits must exist and be hex before they are read. A query ending in "%2" has its
    // percent sign at size - 2, so i + 2 equals the size and the whole address is refused.
    if (i + 2 >= query.size() || hex(query[i + 1]) < 0 || hex(query[i + 2]) < 0) return std::nullopt;
    // For "%3A" this is 3 * 16 + 10 = 58, the colon.
    out += static_cast<char>(hex(query[i + 1]) * 16 + hex(query[i + 2]));
    // Moves to the second digit; the loop's own increment then steps past it.
    i += 2;
  }
  // Runs on the decoded text, so an escaped line break such as "%0A" is caught too. The unsigned
  // parameter matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and count as
  // below 0x20.
  if (std::any_of(out.begin(), out.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return std::nullopt;
  // The comparison is case-sensitive and also comes after decoding, since the scheme's colon and
  // slashes usually arrive escaped.
  if (!out.starts_with("http://") && !out.starts_with("https://") && !out.starts_with("file:///home/velk/"))
    return std::nullopt;
  return out;
}

}  // namespace

agent::OpenTabs open_tabs_through(OpenAddress open) {
  return [open = std::move(open)](const std::vector<std::string>& tabs) -> std::expected<void, std::string> {
    // Each tab is checked just before it is opened, not all of them up front: a bad third tab
    // still leaves the first two open. An empty list succeeds.
    for (const auto& tab : tabs) {
      auto source = tab_source(tab);
      if (!source) return std::unexpected("not a source address: " + tab);
      if (auto opened = open(*source); !opened) return opened;
    }
    return {};
  };
}

agent::OpenTabs research_tabs(const desktop::DesktopState& desktop) {
  // The returned function can outlive the reference passed in, so it captures a copy.
  const desktop::DesktopState d = desktop;
  return open_tabs_through([d](std::string_view address) -> std::expected<void, std::string> {
    // Asked again for every address, so a desktop that stops halfway through the list ends it with
    // this error.
    if (!desktop::is_running(d)) return std::unexpected(std::string("the live desktop is not running"));
    return desktop::launch_browser(d, address);
  });
}

agent::DesktopPort desktop_port(const desktop::DesktopState& desktop) {
  // Copies of the state share everything, so each action holds its own copy.
  const desktop::DesktopState d = desktop;
  agent::DesktopPort p;
  p.running = [d] { return desktop::is_running(d); };
  p.browser_window_open = [d] { return desktop::browser_window_open(d); };
  p.emit_gesture = [d](std::string_view word) { desktop::emit_gesture(d, word); };
  // The last argument has no name because this action makes no use of it, unlike click_at below,
  // which passes its label on.
  p.click_at_task = [d](std::int32_t x, std::int32_t y, std::string_view) -> Text {
    return desktop::click_at_task(d, x, y);
  };
  p.click_at = [d](std::int32_t x, std::int32_t y, int button, int count, std::string_view label) -> Text {
    // The range is checked before the cast to eight bits; otherwise 257 would wrap round to button
    // 1. The count is clamped instead of refused: 5 becomes 3 and -1 becomes 0.
    if (button < 1 || button > 9) return std::unexpected(std::string("no such mouse button"));
    return done(desktop::click_at(d, label, x, y, static_cast<std::uint8_t>(button),
                                  static_cast<std::uint8_t>(std::clamp(count, 0, 3))));
  };
  p.click_element = [d](std::uint32_t id) -> Text { return desktop::click_element(d, id); };
  p.click = [d](std::string_view text) -> Text { return desktop::click(d, text); };
  p.drag = [d](std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) -> Text {
    return done(desktop::drag(d, x1, y1, x2, y2));
  };
  p.type_text = [d](std::string_view text) { return desktop::type_text(d, text); };
  p.type_into_field = [d](std::string_view field, std::string_view text) -> Text {
    // Only the error is passed on; a success answers with an empty text, as done() does.
    auto r = desktop::type_into_field(d, field, text);
    if (!r) return std::unexpected(r.error());
    return std::string();
  };
  p.press_key = [d](std::string_view keys) -> Text { return done(desktop::press_key(d, keys)); };
  p.scroll = [d](bool down) -> Text { return done(desktop::scroll(d, down)); };
  p.point = [d](std::string_view target) -> Text { return desktop::point(d, target); };
  p.screenshot = [d]() -> std::expected<agent::DesktopPort::Shot, std::string> {
    auto image = desktop::screenshot(d);
    if (!image) return std::unexpected(image.error());
    agent::DesktopPort::Shot shot;
    shot.image = std::move(*image);
    // Taken only after the picture exists, so the status is not locked during the capture. The
    // size is therefore the one the status holds at this point.
    std::shared_lock lock(d.shared->status_lock);
    shot.width = d.shared->status.width;
    shot.height = d.shared->status.height;
    return shot;
  };
  p.screenshot_with_text = [d](std::uint32_t items) -> Text { return desktop::screenshot_with_text(d, items, false); };
  p.front_window_text = [d] { return desktop::read_screen_if_running(d, 90); };
  p.recognised_screen_text = [d]() -> std::optional<std::string> {
    auto text = desktop::screenshot_with_text(d, 90, true);
    // A failure and an empty text both come out as no text, so the caller cannot tell them apart
    // and gets no error message.
    if (!text || text->empty()) return std::nullopt;
    return *text;
  };
  p.capture = [d] { return desktop::capture_if_running(d); };
  p.read_page = [d] { return to_agent(desktop::read_page(d)); };
  p.navigate = [d](std::string_view url) { return to_agent(desktop::navigate(d, url)); };
  p.list_windows = [d]() -> Text { return desktop::window_list_text(desktop::list_windows(d)); };
  p.focus_window = [d](std::string_view title) -> Text { return desktop::focus_window(d, title); };
  p.close_window = [d](std::string_view title) -> Text { return desktop::close_window(d, title); };
  p.launch_app = [d](std::string_view app) -> Text { return desktop::launch_app(d, app); };
  p.create_shortcut = [d](std::string_view target) -> Text { return desktop::create_shortcut(d, target); };
  p.open_path = [d](std::string_view path) -> Text { return desktop::open_path(d, path); };
  p.fit_to_viewer = [d] { desktop::fit_to_viewer(d); };
  p.screen_size = [d] {
    // One shared lock covers both numbers, so a writer holding it exclusively cannot change the
    // status between reading the width and the height.
    std::shared_lock lock(d.shared->status_lock);
    return std::pair{d.shared->status.width, d.shared->status.height};
  };
  p.live_context = [d] {
    agent::LiveDesktop live;
    for (const auto& w : desktop::list_windows(d))
      live.windows.push_back({w.klass, w.title, w.id, w.active, desktop::window_kind(w.klass, w.title)});
    live.selected = desktop::read_primary_selection(d, 1500);
    // The lock is handed over together with the list it belongs to and is not taken here; taking
    // it first could deadlock if the callee locks it.
    live.recent = agent::desktop_items_snapshot(d.shared->edits_lock, d.shared->edits, desktop::unix_now());
    return live;
  };
  return p;
}

}  // namespace velk::commands
