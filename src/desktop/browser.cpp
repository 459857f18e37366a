/*
 * Drives the sandbox's Chromium through its DevTools endpoint and through real mouse and keyboard
 * input. Scripts run by way of eval_in_page, which looks up the current tab anew for each call, so
 * no connection or tab handle is kept between steps. Opening an address or clicking an element
 * combines both routes: a script reports state and positions, window_geometry turns page
 * coordinates into screen coordinates, and click_at presses there. Element numbers come from the
 * page scripts, so read_page has to run before click_element and again once the page has changed.
 * The state shared here is the current address and title, written by read_page under the status
 * lock.
 */
#include "desktop/browser.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "desktop/devtools.hpp"
#include "desktop/env.hpp"
#include "desktop/ocr.hpp"
#include "desktop/pointer.hpp"
#include "desktop/scripts.hpp"
#include "desktop/session.hpp"
#include "desktop/status.hpp"
#include "desktop/windows.hpp"
#include "desktop/words.hpp"
#include "helpers/text.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "net/endpoints.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"

namespace velk::desktop {

// These overloads stand in the types' own namespace, not in the unnamed one below, because
// argument-dependent lookup from the JSON reader does not look into an unnamed namespace. The keys
// must match what page-snapshot.js returns.
template <class V>
void fields(V& v, PageElement& e) {
  v.required("id", e.id);
  v.required("kind", e.kind);
  v.required("label", e.label);
}
template <class V>
void fields(V& v, PageSnapshot& s) {
  v.required("url", s.url);
  v.required("title", s.title);
  v.required("text", s.text);
  v.required("elements", s.elements);
  v.required("scroll_y", s.scroll_y);
  v.required("scroll_h", s.scroll_h);
  v.required("viewport_h", s.viewport_h);
}

namespace {

using namespace std::chrono_literals;

// Fills the element number into a page script before it is sent, so the script text needs the
// literal placeholder __ID__ wherever it uses the number.
std::string with_id(std::string_view script, std::uint32_t id) {
  std::string s(script);
  const std::string key = "__ID__";
  return util::replace_all(s, key, std::to_string(id));
}

// Lenient read: a non-object, a missing key and a value of another type all give an empty string.
// Where absent and empty must be told apart, has_str is asked first.
std::string str_of(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_str(const nlohmann::json& o, const char* key) {
  // contains() has to come before the subscript: on a const JSON object, operator[] with a missing
  // key is undefined behaviour.
  return o.is_object() && o.contains(key) && o[key].is_string();
}

std::string local_ws(std::string url) {
  const std::string from = "ws://localhost:";
  // The search resumes at the replaced spot. This ends because the replacement text does not
  // contain the pattern again.
  for (auto at = url.find(from); at != std::string::npos; at = url.find(from, at)) {
    url.replace(at, from.size(), "ws://127.0.0.1:");
  }
  return url;
}

double num(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

// Converts to a 32-bit coordinate without ever casting an unrepresentable double, which would be
// undefined behaviour. 2.5 gives 3, -2.5 gives -3, 1e12 gives the largest int32, and NaN gives 0.
std::int32_t saturate(double v) {
  // NaN compares false with both limits below and would reach the cast, so it is sorted out first.
  if (std::isnan(v)) return 0;
  v = std::round(v);  // halves away from zero
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Only a failed request gets the "not reachable" wording; a reply that does not parse returns the
// parser's own error. The limit is the caller's, passed on to the request.
std::expected<nlohmann::json, std::string> target_list(const DesktopState& desktop, std::chrono::milliseconds limit) {
  auto got = devtools_get(desktop, "/json/list", limit);
  if (!got) return std::unexpected(i18n::fill(tr("Browser not reachable: {0}", "Browser nicht erreichbar: {0}",
                                                 "Navegador no accesible: {0}"), {got.error()}));
  auto parsed = json::parse(got->body);
  if (!parsed) return std::unexpected(parsed.error());
  return *parsed;
}

std::string covered_error(std::uint32_t id, std::string_view label, const nlohmann::json& probe) {
  // tr picks the language at run time, so the format string cannot be checked at compile time and
  // needs fmt::runtime. Each translation must therefore keep the same placeholders in the same
  // order: id, label, covering element.
  std::string out = fmt::format(
      fmt::runtime(tr("Element [{}] \"{}\" is covered by {} (e.g. a cookie banner or popup). Close that first – "
                      "read_page shows the close/accept button with its number.",
                      "Element [{}] \"{}\" ist verdeckt von {} (z. B. Cookie-Banner oder Popup). Schließe das zuerst – "
                      "read_page zeigt den Schließen-/Akzeptieren-Knopf mit Nummer.",
                      "El elemento [{}] «{}» está tapado por {} (p. ej., un aviso de cookies o una ventana "
                      "emergente). Ciérralo primero: read_page muestra el botón de cerrar/aceptar con su número.")),
      id, label, str_of(probe, "covered_by"));
  std::string buttons;
  if (probe.is_object() && probe.contains("buttons") && probe["buttons"].is_array()) {
    for (const auto& b : probe["buttons"]) {
      // Entries that are not strings are skipped, and if none remains the whole line about buttons
      // is left out.
      if (!b.is_string()) continue;
      if (!buttons.empty()) buttons += ", ";
      buttons += b.get<std::string>();
    }
  }
  if (!buttons.empty()) out += i18n::fill(tr("\nButtons in the layer in front: {0}", "\nKnöpfe in der Ebene davor: {0}",
                                             "\nBotones de la capa de delante: {0}"), {buttons});
  return out;
}

std::string gone_error(std::uint32_t id) {
  return fmt::format(fmt::runtime(tr("Element [{}] no longer exists. Call read_page to see the current numbering.",
                                     "Element [{}] existiert nicht mehr. Rufe read_page auf, um die aktuelle "
                                     "Nummerierung zu sehen.",
                                     "El elemento [{}] ya no existe. Llama a read_page para ver la numeración actual.")),
                     id);
}

std::string usage_text() {
  return std::string(
      tr("click expects an element number from read_page (e.g. 12), coordinates x,y or the visible text of a button.",
         "click erwartet eine Elementnummer aus read_page (z. B. 12), Koordinaten x,y oder den sichtbaren Text eines "
         "Knopfs.",
         "click espera un número de elemento de read_page (p. ej., 12), coordenadas x,y o el texto visible de un "
         "botón."));
}

// Folds only A to Z; other bytes, such as those of umlauts in UTF-8, must be identical. "OK"
// equals "ok", but "Ä" does not equal "ä".
bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<PageSnapshot, std::string> snapshot_from_value(const nlohmann::json& value) {
  return json::from_value<PageSnapshot>(value, json::ArrayForm::allowed);
}

// Three outcomes: an error if the list is not an array, an empty optional if there is no usable
// tab, or the target. Callers have to check both layers.
std::expected<std::optional<PageTarget>, std::string> pick_page_target(const nlohmann::json& list) {
  if (!list.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  for (const auto& t : list) {
    if (str_of(t, "type") != "page") continue;
    const std::string url = str_of(t, "url");
    if (url.starts_with("chrome-extension://") || url.starts_with("devtools://")) continue;
    // The first ordinary page decides. If it offers no socket address the result is none, and
    // later pages are not tried, so a script never runs in a different tab than the first one
    // listed.
    if (!has_str(t, "webSocketDebuggerUrl")) return std::optional<PageTarget>();
    return std::optional<PageTarget>(PageTarget{str_of(t, "id"), local_ws(str_of(t, "webSocketDebuggerUrl"))});
  }
  return std::optional<PageTarget>();
}

// Each call fetches the target list again, so it follows the tab even after a navigation or
// restart changed its socket address. The price is two round trips, limited to 10 and 15 seconds,
// which adds up in loops such as wait_page_loaded.
std::expected<nlohmann::json, std::string> eval_in_page(const DesktopState& desktop, std::string_view expression) {
  auto list = target_list(desktop, 10s);
  if (!list) return std::unexpected(list.error());
  auto target = pick_page_target(*list);
  if (!target) return std::unexpected(target.error());
  if (!*target) return std::unexpected(std::string(tr("No open browser tab found.", "Kein offener Browser-Tab gefunden.",
                                                      "No se encontró ninguna pestaña del navegador abierta.")));
  return cdp_evaluate(desktop, (*target)->ws_url, expression, 15s);
}

// Derives the viewport corner from window metrics. With sx 100, sy 50, outer size 1280x900 and
// inner size 1270x800, the side border is (1280-1270)/2 = 5, so x is 105. The 100 pixels of extra
// height include the bottom border, so y is 50+100-5 = 145.
std::pair<std::int32_t, std::int32_t> viewport_origin(const nlohmann::json& v) {
  if (!v.is_object()) return {0, 0};
  const double sx = num(v, "sx"), sy = num(v, "sy"), ow = num(v, "ow"), oh = num(v, "oh"), iw = num(v, "iw"),
               ih = num(v, "ih");
  // Clamped at 0, so an inner width reported larger than the outer one does not shift the origin
  // to the left.
  const double border = std::max((ow - iw) * 0.5, 0.0);
  return {saturate(sx + border), saturate(sy + (oh - ih) - border)};
}

std::pair<std::int32_t, std::int32_t> window_geometry(const DesktopState& desktop) {
  auto v = eval_in_page(desktop, "({sx: screenX, sy: screenY, ow: outerWidth, oh: outerHeight, iw: innerWidth, ih: innerHeight})");
  if (!v) return {0, 0};
  return viewport_origin(*v);
}

// Returns nothing, also when the tries run out: callers go on with whatever document is there. The
// fixed pauses before and after the loop apply even if the page is complete at the first look.
void wait_page_loaded(const DesktopState& desktop, std::string_view target) {
  std::this_thread::sleep_for(700ms);
  // After a navigation the page counts once it is a new document (the old one carries the mark
  // navigate() gave it) and, unless about:blank was asked for, no longer the browser's first
  // empty page: on a busy machine the old or empty document is still "complete" for a while.
  const bool blank_wanted = target.empty() || target.starts_with("about:");
  for (int i = 0; i < desktop.shared->options.page_load_tries; ++i) {
    auto v = eval_in_page(desktop, "[document.readyState, location.href, !!window.__velkLeft]");
    // A failed evaluation or an unexpected shape just uses up one try, since the tab may be
    // unreachable for a moment while documents change.
    if (v && v->is_array() && v->size() == 3 && (*v)[0].is_string() && (*v)[1].is_string() && (*v)[2].is_boolean()) {
      const bool complete = (*v)[0].get<std::string>() == "complete";
      // With an empty target the mark and the address are ignored and "complete" alone is enough.
      // Otherwise the mark must be gone, and about:blank counts only if an about: address was
      // asked for.
      const bool fresh = target.empty() || (!(*v)[2].get<bool>() &&
                                            (blank_wanted || (*v)[1].get<std::string>() != "about:blank"));
      if (complete && fresh) break;
    }
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(400ms);
}

std::expected<void, std::string> launch_browser(const DesktopState& desktop, std::string_view url) {
  emit_action(desktop, action_label("act_launch_browser", url));
  // setsid -f detaches the browser into its own session, so the shell command returns while
  // Chromium keeps running. The address goes through quote because it becomes part of a shell
  // line.
  auto run = exec(desktop, logged("setsid -f chromium " + quote(url), "/tmp/velk-chromium.log") + "; sleep 0.5", 20s);
  if (!run) return std::unexpected(run.error());
  for (int i = 0; i < desktop.shared->options.browser_probes; ++i) {
    // Success means that the DevTools endpoint answers, not that the page has loaded; navigate
    // waits for that separately.
    if (cdp_alive(desktop)) return {};
    std::this_thread::sleep_for(500ms);
  }
  return std::unexpected(std::string(tr("Chromium did not start (see /tmp/velk-chromium.log in the sandbox).",
                                        "Chromium ist nicht gestartet (siehe /tmp/velk-chromium.log in der Sandbox).",
                                        "Chromium no se inició (consulta /tmp/velk-chromium.log en el entorno "
                                        "aislado).")));
}

std::string normalize_url(std::string_view input) {
  std::string t = strip_chars(trim(input), {"\"", "'", "<", ">"});
  if (t.starts_with("http://") || t.starts_with("https://") || t.starts_with("about:") || t.starts_with("file://")) return t;
  if (t.find('.') != std::string::npos && t.find(' ') == std::string::npos) return "https://" + t;
  std::string base = net::endpoints::base("web_search");
  return base + "/html/?q=" + helpers::form_urlencode(t);
}

// Also publishes the address and title to the shared status. If the script or the parsing fails,
// it returns before that and the status keeps its former values.
std::expected<PageSnapshot, std::string> read_page(const DesktopState& desktop) {
  auto value = eval_in_page(desktop, asset("page-snapshot.js"));
  if (!value) return std::unexpected(value.error());
  auto snap = snapshot_from_value(*value);
  if (!snap) return std::unexpected(i18n::fill(tr("Page analysis failed: {0}", "Seitenanalyse fehlgeschlagen: {0}",
                                                  "Falló el análisis de la página: {0}"), {snap.error()}));
  {
    // The inner block keeps the lock to the two assignments; the page script, which can take
    // seconds, has already finished.
    std::unique_lock lock(desktop.shared->status_lock);
    desktop.shared->status.current_url = snap->url;
    desktop.shared->status.current_title = snap->title;
  }
  return *snap;
}

// True for labels that agree to everything. An accepting word is required, and a limiting word
// then overrules it: "Accept all" is true, "Accept only necessary" is false because of "only".
// click_element uses this to decide whether to try the banner's reject route first.
bool is_accept_label(std::string_view label) {
  const std::string l = lower(label);
  bool accept = false;
  for (auto w : {"akzeptier", "erlaub", "zulassen", "annehmen", "zustimm", "einverstanden", "accept", "allow", "agree", "aceptar"}) {
    if (l.find(w) != std::string::npos) accept = true;
  }
  if (!accept) return false;
  for (auto w : {"ablehn", "reject", "decline", "nur ", "only", "notwendig", "necessary", "essential"}) {
    if (l.find(w) != std::string::npos) return false;
  }
  return true;
}

// Matches the words anywhere in the address, path and query included, not just in the host name.
bool is_consent_frame_url(std::string_view address) {
  const std::string l = lower(address);
  for (auto w : {"consent", "cookie", "privacy", "cmp", "gdpr", "sourcepoint", "usercentrics", "onetrust", "didomi",
                 "trustarc", "quantcast", "consensu", "cookiebot", "privacy-mgmt"}) {
    if (l.find(w) != std::string::npos) return true;
  }
  return false;
}

// Uses the same page filter as pick_page_target, so banner clicks and page scripts concern the
// same tab. The page's socket comes first because reject_cookie_banner stops at the first frame in
// which something was clicked.
std::vector<std::string> banner_frames(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  std::string page_id;
  bool found = false;
  for (const auto& t : list) {
    if (str_of(t, "type") != "page") continue;
    const std::string url = str_of(t, "url");
    if (url.starts_with("chrome-extension://") || url.starts_with("devtools://")) continue;
    page_id = str_of(t, "id");
    // A page without a socket address still sets page_id, so its consent iframes are found even
    // though the page itself is not in the result.
    if (has_str(t, "webSocketDebuggerUrl")) out.push_back(local_ws(str_of(t, "webSocketDebuggerUrl")));
    found = true;
    break;
  }
  if (!found) return out;
  for (const auto& t : list) {
    if (str_of(t, "type") != "iframe") continue;
    // Only an iframe that names a different parent is dropped; one without parentId is kept, as it
    // cannot be assigned to any tab.
    if (has_str(t, "parentId") && str_of(t, "parentId") != page_id) continue;
    if (!has_str(t, "url") || !is_consent_frame_url(str_of(t, "url"))) continue;
    if (has_str(t, "webSocketDebuggerUrl")) out.push_back(local_ws(str_of(t, "webSocketDebuggerUrl")));
  }
  return out;
}

std::optional<std::string> reject_cookie_banner(const DesktopState& desktop) {
  std::optional<std::string> clicked;
  // One click may open a further layer of the banner, so up to three passes are made. The target
  // list is fetched anew each time, because a click can remove or replace frames. A pass without a
  // click ends the loop.
  for (int pass = 0; pass < 3; ++pass) {
    auto got = devtools_get(desktop, "/json/list", 2s);
    if (!got) break;
    auto list = json::parse(got->body);
    auto frames = banner_frames(list ? *list : nlohmann::json::array());
    if (frames.empty()) break;
    std::optional<std::string> label;
    for (const auto& ws : frames) {
      auto v = cdp_evaluate(desktop, ws, asset("cookie-banner.js"), 3s);
      // A string is the label of the clicked button. Errors and other values mean nothing was
      // clicked in this frame, so the next one is tried.
      if (v && v->is_string()) {
        label = v->get<std::string>();
        break;
      }
    }
    if (!label) break;
    util::logf("DESKTOP", "Cookie-Banner: '{}'", *label);
    emit_action(desktop, action_label("act_cookie_banner", *label));
    clicked = label;
    std::this_thread::sleep_for(900ms);
  }
  // A choice can reload the page. The empty target is deliberate: the address may stay the same,
  // and no document was marked as left.
  if (clicked) wait_page_loaded(desktop, {});
  return clicked;
}

// A browser that is not running is started with the address directly; a running one gets it typed
// into its address bar. Both paths meet at the wait, then banners are cleared, and the snapshot is
// taken last so that its numbering belongs to the page without the banner.
std::expected<PageSnapshot, std::string> navigate(const DesktopState& desktop, std::string_view input) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  const std::string url = normalize_url(input);
  if (!cdp_alive(desktop)) {
    if (auto launched = launch_browser(desktop, url); !launched) return std::unexpected(launched.error());
  } else {
    // The page being left is marked, so the wait below knows the new one when it is there.
    (void)eval_in_page(desktop, "window.__velkLeft = true");
    (void)exec(desktop, "xdotool search --onlyvisible --class chromium windowactivate --sync 2>/dev/null | head -1", 10s);
    auto [x, y] = window_geometry(desktop);
    // The address bar is taken to be 45 pixels above the viewport. An origin of (5, 85) gives a
    // click at (425, 40). The lower bound of 10 keeps the click on the screen, also when the
    // geometry could not be read and the origin is (0, 0).
    if (auto clicked = click_at(desktop, action_label("address_bar"), x + 420, std::max(y - 45, 10), 1, 1); !clicked) {
      return std::unexpected(clicked.error());
    }
    // Ctrl+L selects the whole address, so the typed text replaces the old one instead of being
    // inserted into it.
    auto sel = exec(desktop, "xdotool key --clearmodifiers ctrl+l", 10s);
    if (!sel) return std::unexpected(sel.error());
    if (auto typed = type_text(desktop, url); !typed) return std::unexpected(typed.error());
    auto ret = exec(desktop, "xdotool key Return", 10s);
    if (!ret) return std::unexpected(ret.error());
  }
  emit_action(desktop, action_label("act_open", url));
  wait_page_loaded(desktop, url);
  // If no banner was clicked, the probe script is asked whether one is to be expected. Only a true
  // answer costs the extra 800 ms and a second attempt, which catches banners that appear late.
  if (!reject_cookie_banner(desktop)) {
    auto probe = eval_in_page(desktop, asset("consent-probe.js"));
    if (probe && probe->is_boolean() && probe->get<bool>()) {
      std::this_thread::sleep_for(800ms);
      (void)reject_cookie_banner(desktop);
    }
  }
  auto snap = read_page(desktop);
  if (!snap) return std::unexpected(snap.error());
  emit_status_kind(desktop, "page");
  // A failed load still produces a document, Chromium's own error page, so read_page succeeds. It
  // is turned into an error here, with up to 300 characters of that page's text as the reason. The
  // status update has been sent by then.
  if (snap->url.starts_with("chrome-error://")) {
    return std::unexpected(i18n::fill(tr("Page {0} could not be loaded: {1}", "Seite {0} konnte nicht geladen werden: {1}",
                                         "No se pudo cargar la página {0}: {1}"),
                                      {url, truncate_chars(trim(snap->text), 300)}));
  }
  return *snap;
}

std::pair<std::int32_t, std::int32_t> page_to_screen(const nlohmann::json& x, const nlohmann::json& y,
                                                     std::pair<std::int32_t, std::int32_t> origin) {
  auto coord = [](const nlohmann::json& v) { return v.is_number() ? saturate(v.get<double>()) : 0; };
  auto add = [](std::int32_t a, std::int32_t b) {
    // The sum is formed in 64 bits and then clamped, since two valid int32 values can overflow
    // when added. A probe x of 99.5 with origin 5 gives 100+5 = 105.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(a) + b,
                                                               std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
  };
  return {add(coord(x), origin.first), add(coord(y), origin.second)};
}

// Order matters: accept buttons are diverted to the banner handling first, then anything covering
// the element is dealt with, and only then is the mouse used. The returned text is the label from
// the first probe, with a note if the click took another way.
std::expected<std::string, std::string> click_element(const DesktopState& desktop, std::uint32_t id) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  const std::string probe_script = with_id(asset("element-probe.js"), id);
  auto probe = eval_in_page(desktop, probe_script);
  if (!probe) return std::unexpected(probe.error());
  // The probe script answers null for a number that is no longer on the page.
  if (probe->is_null()) return std::unexpected(gone_error(id));
  std::string label = str_of(*probe, "label");
  if (is_accept_label(label)) {
    // If nothing was clicked in a banner, the accept button is treated like any other element
    // below, so such labels stay clickable outside banners.
    if (auto chosen = reject_cookie_banner(desktop)) {
      if (iequal_ascii(*chosen, label)) return label;
      return fmt::format(fmt::runtime(tr("Instead of \"{}\" VELK chose \"{}\" in the cookie banner – only the necessary "
                                         "cookies are accepted. The banner is done, go on with the actual task.",
                                         "Statt „{}“ hat VELK im Cookie-Banner „{}“ gewählt – es werden nur die "
                                         "notwendigen Cookies akzeptiert. Der Banner ist erledigt, mach mit der "
                                         "eigentlichen Aufgabe weiter.",
                                         "En lugar de «{}», VELK eligió «{}» en el aviso de cookies: solo se aceptan "
                                         "las cookies necesarias. El aviso ya está resuelto; sigue con la tarea en "
                                         "sí.")),
                         label, *chosen);
    }
  }
  if (has_str(*probe, "covered_by")) {
    // Escape is sent only if no banner was clicked and the covering layer is modal. The script is
    // then run again, because either step may have moved, uncovered or removed the element.
    if (!reject_cookie_banner(desktop) && probe->value("modal", false) == true) {
      (void)exec(desktop, "xdotool key --clearmodifiers Escape; sleep 0.3", 10s);
    }
    probe = eval_in_page(desktop, probe_script);
    if (!probe) return std::unexpected(probe.error());
    if (probe->is_null()) return std::unexpected(gone_error(id));
    if (has_str(*probe, "covered_by")) {
      // A modal layer is meant to block the page, so the caller is told to close it. For other
      // overlaps the click is triggered by script inside the page, since a mouse click would land
      // on the covering element.
      if (probe->value("modal", false) == true) return std::unexpected(covered_error(id, label, *probe));
      auto direct = eval_in_page(desktop, with_id(asset("element-click.js"), id));
      if (direct && direct->is_boolean() && direct->get<bool>()) {
        emit_action(desktop, action_label("act_click", fmt::format("[{}] {}", id, label)));
        return label + " " +
               std::string(tr("(was partly covered – triggered directly in the page)",
                              "(war teilweise verdeckt – direkt in der Seite ausgelöst)",
                              "(estaba tapado en parte: se activó directamente en la página)"));
      }
      return std::unexpected(covered_error(id, label, *probe));
    }
  }
  // Read only now, right before use, so the position is that of the window as it stands after the
  // steps above. A missing x or y becomes null through operator[] and counts as 0 in
  // page_to_screen.
  auto origin = window_geometry(desktop);
  auto [sx, sy] = page_to_screen((*probe)["x"], (*probe)["y"], origin);
  util::logf("DESKTOP", "Element [{}] '{}' → Viewport-Ursprung ({}, {}) → Bildschirm ({}, {})", id, label, origin.first,
             origin.second, sx, sy);
  if (auto clicked = click_at(desktop, fmt::format("[{}] {}", id, label), sx, sy, 1, 1); !clicked) {
    return std::unexpected(clicked.error());
  }
  return label;
}

// Looks in three places in turn: page elements, accessible controls, then text recognised on the
// screen. Numbers and coordinates get no special handling here and are compared as text.
std::expected<std::string, std::string> click(const DesktopState& desktop, std::string_view target) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  const std::string key = normalize_label(target);
  if (key.empty()) return std::unexpected(usage_text());
  if (browser_window_open(desktop)) {
    // An unreadable page is not an error here; the search goes on with the controls on the screen.
    if (auto snap = read_page(desktop)) {
      // Each pass goes through all elements before the match is loosened: equal, then prefix, then
      // substring. For the key "save" with the labels "save as" and "save", the first pass picks
      // the second element although the other comes earlier.
      for (int pass = 0; pass < 3; ++pass) {
        for (const auto& e : snap->elements) {
          const std::string k = normalize_label(e.label);
          const bool hit = pass == 0 ? k == key : pass == 1 ? k.starts_with(key) : k.find(key) != std::string::npos;
          if (!hit) continue;
          auto clicked = click_element(desktop, e.id);
          // The first hit is final. If clicking it fails, that error is returned and neither
          // further elements nor the other sources are tried.
          if (!clicked) return std::unexpected(clicked.error());
          return fmt::format("[{}] {}", e.id, *clicked);
        }
      }
    }
  }
  if (auto found = find_control(desktop, target, false)) {
    if (auto clicked = click_at(desktop, found->name, found->x, found->y, 1, 1); !clicked) {
      return std::unexpected(clicked.error());
    }
    return fmt::format("„{}“ ({},{})", found->name, found->x, found->y);
  }
  auto m = click_text(desktop, target);
  if (!m) return std::unexpected(m.error());
  if (auto clicked = click_at(desktop, m->text, m->x, m->y, 1, 1); !clicked) return std::unexpected(clicked.error());
  // ties counts the other places with the same text. With none the short form is enough; otherwise
  // the reply says that the choice was ambiguous, so the caller can check and correct it.
  if (m->ties == 0) return fmt::format("„{}“ ({},{})", m->text, m->x, m->y);
  return fmt::format(fmt::runtime(tr("\"{}\" at {},{} – {} more place(s) show this text. If it was the wrong one, check "
                                     "with a screenshot and click with coordinates.",
                                     "„{}“ bei {},{} – es gibt {} weitere Stelle(n) mit diesem Text. War es die "
                                     "falsche, prüfe mit screenshot und klicke mit Koordinaten.",
                                     "«{}» en {},{}: hay {} lugar(es) más con este texto. Si era el equivocado, "
                                     "compruébalo con screenshot y haz clic con coordenadas.")),
                     m->text, m->x, m->y, m->ties);
}

}  // namespace velk::desktop
