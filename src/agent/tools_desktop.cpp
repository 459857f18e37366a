// Desktop input and window tools: click, type, keys, scroll, drag, pointing, looking at the screen,
// windows, programs and opening files on the live desktop.
#include <charconv>
#include <fmt/format.h>

#include "agent/chat_helpers.hpp"
#include "agent/dispatcher.hpp"
#include "agent/live_desktop.hpp"
#include "agent/tool_keys.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/messages.hpp"
#include "util/redact.hpp"

namespace velk::agent {
namespace {

// The value and the error both become the outcome's text, so only the flag tells success from
// failure. No image is attached.
ToolOutcome outcome(std::expected<std::string, std::string> r) {
  if (r) return {std::move(*r), true, std::nullopt};
  return {std::move(r.error()), false, std::nullopt};
}

// The characters form a set of single bytes, so a multi-byte character such as a curly quote must
// not be put in it; trim_quotes handles those. The result is a view into the caller's text and
// must not outlive it.
std::string_view trim_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Strips whole quote strings and repeats until a round finds none, so nesting in any order is
// handled: '"Save"' loses the single quotes in the first round and the double ones in the second.
std::string_view trim_quotes(std::string_view s) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::string_view q : {"\"", "'", "“", "„", "”"}) {
      if (s.starts_with(q)) {
        s.remove_prefix(q.size());
        again = true;
      }
      if (s.ends_with(q) && !s.empty()) {
        s.remove_suffix(q.size());
        again = true;
      }
    }
  }
  return s;
}

// Accepts a minus sign but no plus sign. The 64-bit result leaves the check against the 32-bit
// range to parse_point.
std::optional<std::int64_t> whole_number(std::string_view s) {
  s = helpers::trim(s);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text: "12px" stops at the p and is refused instead of being
  // read as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Unlike whole_number this does not trim and refuses a minus sign. Callers strip brackets and
// blanks first, and take a refusal as a sign that the text is a name and not an element number.
std::optional<std::uint32_t> unsigned_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// "x,y": split at the first comma, both sides trimmed whole numbers.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_point(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto x = whole_number(text.substr(0, comma));
  // A second comma ends up in this half and makes it fail, so "1,2,3" is no point.
  auto y = whole_number(text.substr(comma + 1));
  // The range is checked before the casts, because a larger value such as 99999999999 would
  // otherwise turn into a different coordinate.
  if (!x || !y || *x < INT32_MIN || *x > INT32_MAX || *y < INT32_MIN || *y > INT32_MAX) return std::nullopt;
  return std::pair{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
}

// Adds the current page to a result, so the model sees the effect of its action without another
// call. When no browser window is open or the page cannot be read, the plain text comes back: the
// action itself has succeeded.
std::string read_page_text(TaskContext& ctx, std::string_view text) {
  if (!ctx.desktop.browser_window_open || !ctx.desktop.browser_window_open()) return std::string(text);
  // A click may have opened another page: it is read once loaded and with its cookie banner answered.
  if (ctx.desktop.settle_page) ctx.desktop.settle_page();
  auto page = ctx.desktop.read_page();
  if (!page) return std::string(text);
  return std::string(text) + "\n\n" + render_page_snapshot(*page, 2500);
}

// Maps a tool name to one desktop call, with each branch returning its own outcome. Bad input and
// failed calls come back as text with the flag false. Click, double click, key and scroll also
// append the page through with_page; drag, type and right click do not.
ToolOutcome run_desktop_tool(std::string_view tool, std::string_view input, TaskContext& ctx) {
  auto& d = ctx.desktop;
  auto with_page = [&](std::string text) { return read_page_text(ctx, text); };

  if (tool == "click") {
    // The order of the attempts matters: "120,45" is a point, "#12" and "[12]" are element 12, and
    // whatever is neither is taken as visible text. The trimming makes the written forms of an
    // element number equal.
    std::string_view rest = trim_chars(input, " #[]");
    // This starts as a failure only because the type needs a value; one of the three branches
    // below replaces it.
    std::expected<std::string, std::string> done = std::unexpected(std::string());
    if (auto p = parse_point(rest)) {
      auto r = d.click_at_task(p->first, p->second, fmt::format("{},{}", p->first, p->second));
      done = r ? std::expected<std::string, std::string>(fmt::format("Position {},{}", p->first, p->second))
               : std::unexpected(r.error());
    } else if (auto n = unsigned_number(rest)) {
      // Success and failure both name the element, so the model sees which number it was.
      auto r = d.click_element(*n);
      done = tagged_error(r ? std::expected<std::string, std::string>(fmt::format("[{}] {}", *n, *r))
                            : std::unexpected(r.error()),
                          *n);
    } else {
      done = d.click(trim_quotes(rest));
    }
    // A failed click returns before with_page, so no page is awaited or read for it.
    if (!done) return {done.error(), false, std::nullopt};
    // The format string is picked by language at run time, so the compiler cannot check it. Every
    // translation must fit the same arguments, or fmt throws when that language is active.
    return {with_page(fmt::format(fmt::runtime(i18n::pick("Clicked: {}", "Geklickt: {}", "Clic en: {}")), *done)), true, std::nullopt};
  }
  if (tool == "double_click" || tool == "right_click") {
    // These two tools take coordinates only, and round brackets are trimmed as well, so "(120,45)"
    // works.
    auto p = parse_point(trim_chars(input, " ()[]"));
    if (!p) {
      return {std::string(i18n::pick("click expects an element number from read_page (e.g. 12), coordinates x,y or the visible text of a button.", "click erwartet eine Elementnummer aus read_page (z. B. 12), Koordinaten x,y oder den sichtbaren Text eines Knopfs.", "click espera un número de elemento de read_page (p. ej. 12), coordenadas x,y o el texto visible de un botón.")),
              false, std::nullopt};
    }
    std::string xy = fmt::format("{},{}", p->first, p->second);
    bool dbl = tool == "double_click";
    // The two numbers after the position are mouse button and click count: 1 and 2 for a double
    // click, 3 and 1 for a right click.
    auto r = d.click_at(p->first, p->second, dbl ? 1 : 3, dbl ? 2 : 1, (dbl ? "2× " : "⋮ ") + xy);
    if (!r) return {r.error(), false, std::nullopt};
    if (dbl) return {with_page(fmt::format(fmt::runtime(i18n::pick("Double click: {}", "Doppelklick: {}", "Doble clic: {}")), xy)), true, std::nullopt};
    return {fmt::format(fmt::runtime(i18n::pick("Right click: {}. The context menu is open – pick an entry with click x,y or arrow keys + Return.", "Rechtsklick: {}. Das Kontextmenü ist offen – Eintrag mit click x,y oder Pfeiltasten + Return wählen.", "Clic derecho: {}. El menú contextual está abierto: elige una entrada con click x,y o las flechas + Return.")), xy),
            true, std::nullopt};
  }
  if (tool == "drag" || tool == "drag_and_drop") {
    // The parser skips words and accepts arrows, brackets and semicolons, so this fails only when
    // fewer than two points can be read.
    auto pts = parse_drag_points(input);
    if (!pts) {
      return {std::string(i18n::pick("drag expects: x1,y1 x2,y2 (e.g. 200,300 800,300).", "drag erwartet: x1,y1 x2,y2 (z. B. 200,300 800,300).", "drag espera: x1,y1 x2,y2 (p. ej. 200,300 800,300).")),
              false, std::nullopt};
    }
    const auto [x1, y1] = pts->first;
    const auto [x2, y2] = pts->second;
    auto r = d.drag(x1, y1, x2, y2);
    if (!r) return {r.error(), false, std::nullopt};
    return {fmt::format(fmt::runtime(i18n::pick("Dragged from {},{} to {},{}.", "Gezogen von {},{} nach {},{}.", "Arrastrado de {},{} a {},{}.")), x1, y1, x2, y2), true,
            std::nullopt};
  }
  if (tool == "type" || tool == "type_text") {
    std::string text(input);
    std::expected<bool, std::string> typed = std::unexpected(std::string());
    // Only the first ":::" separates field and text; later ones belong to the text. Without a
    // separator the input is typed unchanged, while text behind one loses its leading blanks. A
    // field name is looked up only when no browser window is open.
    auto sep = input.find(":::");
    if (sep == std::string_view::npos) {
      typed = d.type_text(input);
    } else {
      std::string_view field = trim_chars(helpers::trim(input.substr(0, sep)), "[]");
      text = std::string(helpers::trim_start(input.substr(sep + 3)));
      if (field.empty()) {
        typed = d.type_text(text);
      } else if (auto n = unsigned_number(field)) {
        auto clicked = d.click_element(*n);
        // If the field cannot be clicked nothing is typed, as the text could otherwise land in
        // whatever has the focus.
        if (!clicked) return {clicked.error(), false, std::nullopt};
        typed = d.type_text(text);
      } else if (d.browser_window_open()) {
        typed = d.type_text(text);
      } else {
        auto r = d.type_into_field(trim_quotes(field), text);
        // The bool tells whether the text went through the clipboard. This call reports no such
        // thing, so success becomes false and the "Typed" message is used.
        typed = r ? std::expected<bool, std::string>(false) : std::unexpected(r.error());
      }
    }
    if (!typed) return {typed.error(), false, std::nullopt};
    // A text that was typed as a secret (a password field, or a text that looks like a key or a
    // password) never comes back in the result: the conversation and the step log keep the mask.
    const bool into_field = sep != std::string_view::npos && !trim_chars(helpers::trim(input.substr(0, sep)), "[]").empty();
    std::string shown = into_field || util::looks_secret(text) ? std::string("\u2022\u2022\u2022\u2022\u2022\u2022")
                                                               : llm_client::truncate_chars(text, 80);
    // The character count is that of the whole text, although at most 80 characters of it are
    // shown.
    if (*typed) {
      return {fmt::format(fmt::runtime(i18n::pick("Pasted through the clipboard ({} characters): \"{}\"", "Über die Zwischenablage eingefügt ({} Zeichen): \"{}\"", "Pegado desde el portapapeles ({} caracteres): \"{}\"")),
                          helpers::char_count(text), shown),
              true, std::nullopt};
    }
    return {fmt::format(fmt::runtime(i18n::pick("Typed: \"{}\". Use press_key Return to submit if needed.", "Getippt: \"{}\". Drücke ggf. press_key Return zum Absenden.", "Escrito: \"{}\". Usa press_key Return para enviar si hace falta.")),
                        shown),
            true, std::nullopt};
  }
  if (tool == "key" || tool == "press_key") {
    auto r = d.press_key(input);
    if (!r) return {r.error(), false, std::nullopt};
    return {with_page(fmt::format(fmt::runtime(i18n::pick("Key pressed: {}", "Taste gedrückt: {}", "Tecla pulsada: {}")), input)), true, std::nullopt};
  }
  if (tool == "scroll") {
    std::string lower = helpers::to_lower(input);
    // The words are searched anywhere in the input. Whatever contains neither, an empty input
    // included, scrolls down.
    bool up = lower.find("up") != std::string::npos || lower.find("hoch") != std::string::npos;
    // The port's argument is true for down, hence the negation.
    auto r = d.scroll(!up);
    if (!r) return {r.error(), false, std::nullopt};
    std::string done = up ? std::string(i18n::pick("Scrolled up", "Nach oben gescrollt", "Desplazado hacia arriba"))
                           : std::string(i18n::pick("Scrolled down", "Nach unten gescrollt", "Desplazado hacia abajo"));
    return {with_page(done), true, std::nullopt};
  }
  if (tool == "point_at" || tool == "show_where") {
    auto r = d.point(input);
    if (!r) return {r.error(), false, std::nullopt};
    return {std::string(i18n::pick("Shown to the user (not clicked):", "Dem Benutzer gezeigt (nicht geklickt):",
                                   "Mostrado al usuario (sin clic):")) +
                " " + *r,
            true, std::nullopt};
  }
  if (tool == "screenshot") {
    auto shot = d.screenshot();
    if (!shot) return {shot.error(), false, std::nullopt};
    // The factor turns image coordinates into desktop ones. On a desktop 2560 px wide it is 2.50,
    // so x 400 in the image is x 1000 on the desktop.
    double scale = static_cast<double>(shot->width) / 1024.0;
    std::string size = fmt::format("{}×{}", shot->width, shot->height);
    // This is the one branch that hands an image back along with its text.
    return {fmt::format(fmt::runtime(i18n::pick("A screenshot of the desktop is attached ({} px wide, the desktop is {}; desktop coordinate = image coordinate × {:.2f}).", "Screenshot des Desktops ist angehängt ({} px breit, Desktop ist {}; Desktop-Koordinate = Bildkoordinate × {:.2f}).", "Se adjunta una captura del escritorio ({} px de ancho, el escritorio mide {}; coordenada del escritorio = coordenada de la imagen × {:.2f}).")),
                        1024, size, scale),
            true, shot->image};
  }
  if (tool == "read_screen") {
    // One look at the window state serves the whole branch. With a browser open the page text is
    // preferred, and a page that cannot be read falls through to the screen text below.
    bool browser = d.browser_window_open();
    if (browser) {
      if (auto page = d.read_page()) return {render_page_snapshot(*page, 5000), true, std::nullopt};
    }
    auto text = d.screenshot_with_text(90);
    if (!text) return {text.error(), false, std::nullopt};
    // After that fallback the text goes out without the hint about click coordinates.
    if (browser) return {*text, true, std::nullopt};
    return {*text + std::string(i18n::pick("\n\nClick with click x,y (the numbers behind each element). After every change of the window the coordinates are new.", "\n\nKlicke mit click x,y (die Zahlen hinter jedem Element). Nach jeder Änderung des Fensters gelten neue Koordinaten.", "\n\nHaz clic con click x,y (los números detrás de cada elemento). Tras cada cambio de la ventana las coordenadas son nuevas.")),
            true, std::nullopt};
  }
  if (tool == "list_windows") return outcome(d.list_windows());
  if (tool == "focus_window" || tool == "switch_window") return outcome(d.focus_window(input));
  if (tool == "close_window") return outcome(d.close_window(input));
  if (tool == "open_app" || tool == "start_app" || tool == "launch_app") return outcome(d.launch_app(input));
  if (tool == "desktop_shortcut") return outcome(d.create_shortcut(input));
  if (tool == "open_file" || tool == "open_folder") {
    // The path is resolved first, so the suffix check and both ways of opening work on the same
    // resolved path.
    auto path = ctx.sandbox.resolve_path(input);
    if (!path) return {path.error(), false, std::nullopt};
    // Web pages are loaded through navigate, which yields a page to show in the result; for other
    // files and folders only the message of open_path comes back.
    if (has_listed_suffix(*path, {".html", ".htm"})) {
      auto page = d.navigate("file://" + *path);
      if (!page) return {page.error(), false, std::nullopt};
      return {render_page_snapshot(*page, 3500), true, std::nullopt};
    }
    return outcome(d.open_path(*path));
  }
  // Reached when no branch above knows the name; the model gets a text it can react to.
  return {unknown_tool_text(tool, i18n::current_language()), false, std::nullopt};
}

}  // namespace velk::agent
