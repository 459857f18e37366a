#pragma once
// The sandbox browser as the agents use it: start it, run scripts in its open tab, read the tab as
// a numbered view, clear cookie banners the privacy-friendly way, open addresses through the
// address bar, and click numbered elements or visible texts.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/state.hpp"

namespace velk::desktop {

struct PageElement {
  std::uint32_t id = 0;
  std::string kind;
  std::string label;
};
struct PageSnapshot {
  std::string url;
  std::string title;
  std::string text;
  std::vector<PageElement> elements;
  std::int64_t scroll_y = 0;
  std::int64_t scroll_h = 0;
  std::int64_t viewport_h = 0;
};
// The page script's value as a snapshot; errors in the JSON reader's wording.
std::expected<PageSnapshot, std::string> snapshot_from_value(const nlohmann::json& value);

// The first page target of "/json/list" that is not an extension or DevTools page, its socket
// address with "ws://localhost:" written as "ws://127.0.0.1:"; none when there is none.
struct PageTarget {
  std::string id;
  std::string ws_url;
};
std::expected<std::optional<PageTarget>, std::string> pick_page_target(const nlohmann::json& list);

std::expected<nlohmann::json, std::string> eval_in_page(const DesktopState& desktop, std::string_view expression);
// The screen position of the page viewport's top-left corner; (0, 0) when it cannot be read.
std::pair<std::int32_t, std::int32_t> window_geometry(const DesktopState& desktop);
std::pair<std::int32_t, std::int32_t> viewport_origin(const nlohmann::json& value);
// Waits (within the page-load tries) for the page to be loaded; after a navigation to `target`,
// for the new document rather than the one left or the browser's first empty page. An empty
// target waits only for the current document.
void wait_page_loaded(const DesktopState& desktop, std::string_view target);
std::expected<void, std::string> launch_browser(const DesktopState& desktop, std::string_view url);
std::string normalize_url(std::string_view input);

std::expected<PageSnapshot, std::string> read_page(const DesktopState& desktop);

bool is_accept_label(std::string_view label);
bool is_consent_frame_url(std::string_view address);
// The consent frames to try for a target list: the page, then its consent iframes.
std::vector<std::string> banner_frames(const nlohmann::json& list);
// The label of the last button it clicked, or none.
std::optional<std::string> reject_cookie_banner(const DesktopState& desktop);

std::expected<PageSnapshot, std::string> navigate(const DesktopState& desktop, std::string_view input);
std::expected<std::string, std::string> click_element(const DesktopState& desktop, std::uint32_t id);
// A button by its visible text: page element, accessible control, or recognised text.
std::expected<std::string, std::string> click(const DesktopState& desktop, std::string_view target);

// A page probe's point rounded (halves away from zero) and moved by the origin.
std::pair<std::int32_t, std::int32_t> page_to_screen(const nlohmann::json& x, const nlohmann::json& y,
                                                     std::pair<std::int32_t, std::int32_t> origin);

}  // namespace velk::desktop
