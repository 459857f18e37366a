/*
 * Reads the sandbox's windows by running a shell script and parsing its lines, and acts on them
 * with wmctrl or xdotool commands. Nothing is cached: each query runs the script again, so a
 * DesktopWindow is a snapshot whose position and active flag can be outdated by the next action.
 * The window tools start the desktop, list, match the query, announce the action and then act. The
 * edit functions share the log in desktop.shared, change it under edits_lock and emit their event
 * after releasing it.
 */
#include "desktop/windows.hpp"

#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/env.hpp"
#include "desktop/pointer.hpp"
#include "desktop/session.hpp"
#include "desktop/status.hpp"
#include "desktop/words.hpp"
#include "helpers/unicode.hpp"
#include "util/tasks.hpp"

namespace velk::desktop {
namespace {

using namespace std::chrono_literals;

// Both branches print the column order of wmctrl -lGx: id, desktop, x, y, width, height, class,
// host, title. The xdotool branch fills in a fixed desktop, class and host so that one parser fits
// both. xdotool reports the active window in decimal, so it is printed as hex, and anything but
// digits becomes 0. The grep lets only the four numeric assignments through to eval.
constexpr std::string_view kListScript =
    "A=$(xdotool getactivewindow 2>/dev/null); case \"$A\" in ''|*[!0-9]*) A=0;; esac; printf 'ACTIVE %x\\n' \"$A\"\n"
    "if command -v wmctrl >/dev/null 2>&1; then wmctrl -lGx 2>/dev/null; else\n"
    "  for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do\n"
    "    X=0; Y=0; WIDTH=0; HEIGHT=0; eval \"$(xdotool getwindowgeometry --shell \"$w\" 2>/dev/null | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9-]+$')\"\n"
    "    printf '0x%x 0 %s %s %s %s app.app velk-mint %s\\n' \"$w\" \"$X\" \"$Y\" \"$WIDTH\" \"$HEIGHT\" \"$(xdotool getwindowname \"$w\" 2>/dev/null)\"\n"
    "  done\n"
    "fi\n";

// from_chars takes neither a plus sign nor a 0x prefix, so both are removed first. Sixteen hex
// digits are exactly 64 bits, and the end check rejects trailing characters, as in "12g". Ids
// compare as numbers, so wmctrl's "0x02800007" equals "2800007" from the ACTIVE line.
std::optional<std::uint64_t> hex_id(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.starts_with("0x") || t.starts_with("0X")) t.remove_prefix(2);
  if (t.empty() || t.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> list) {
  for (auto n : list) {
    if (contains(hay, n)) return true;
  }
  return false;
}

}  // namespace

std::vector<DesktopWindow> parse_window_list(std::string_view output) {
  std::vector<DesktopWindow> out;
  std::uint64_t active = 0;
  for (auto line : helpers::split_lines(output)) {
    if (line.starts_with("ACTIVE ")) {
      active = hex_id(helpers::trim(line.substr(7))).value_or(0);
      continue;
    }
    auto words = helpers::split_white_space(line);
    // Eight words come before the title, so a window without one has exactly eight and is kept
    // here; list_windows drops it later. Desktop -1 marks windows shown on all desktops.
    if (words.size() < 8 || words[1] == "-1") continue;
    auto id = hex_id(words[0]);
    if (!id) continue;
    std::string_view cls = words[6].substr(0, words[6].find('.'));
    // Panel, notifications and the desktop background are parts of the Xfce session, not windows a
    // user would name or close.
    if (cls.starts_with("xfce4-panel") || cls == "xfce4-notifyd" || cls == "xfdesktop") continue;
    DesktopWindow w;
    w.id = *id;
    w.klass = std::string(cls);
    w.x = parse_i32(words[2]).value_or(0);
    w.y = parse_i32(words[3]).value_or(0);
    w.width = parse_i32(words[4]).value_or(0);
    w.height = parse_i32(words[5]).value_or(0);
    // The title is rebuilt from the words after the host, so a run of spaces inside it shrinks to
    // one.
    for (std::size_t i = 8; i < words.size(); ++i) {
      if (i > 8) w.title += ' ';
      w.title += words[i];
    }
    out.push_back(std::move(w));
  }
  // Set after the loop, so the ACTIVE line may stand anywhere in the output. An id of 0 means no
  // active window is known and marks none.
  for (auto& w : out) w.active = active != 0 && w.id == active;
  return out;
}

// Only a run that fails outright gives an empty list; with a non-zero exit code, whatever was
// printed is still parsed.
std::vector<DesktopWindow> list_windows(const DesktopState& desktop) {
  auto run = exec(desktop, kListScript, 15s);
  if (!run) return {};
  auto all = parse_window_list(run->stdout_text);
  std::erase_if(all, [](const DesktopWindow& w) { return w.width <= 40 || w.height <= 40 || w.title.empty(); });
  return all;
}

std::string window_list_text(const std::vector<DesktopWindow>& windows) {
  if (windows.empty()) return std::string(tr("(no open windows)", "(keine offenen Fenster)",
                                             "(no hay ventanas abiertas)"));
  std::string out;
  for (const auto& w : windows) {
    if (!out.empty()) out += '\n';
    out += fmt::format("- \"{}\" ({}) {},{} {}×{}{}", w.title, w.klass, w.x, w.y, w.width, w.height,
                       w.active ? tr(" ← active", " ← aktiv", " ← activa") : "");
  }
  return out;
}

// Three full passes make a better kind of match win over list order: with "Notes - old" listed
// before "Notes", the query "notes" finds the second. Within a pass the first window listed wins.
std::optional<DesktopWindow> find_window(const std::vector<DesktopWindow>& windows, std::string_view name) {
  std::string key = lower(strip_chars(trim(name), {"\"", "'"}));
  // An empty key is a substring of every title and would match the first window.
  if (key.empty()) return std::nullopt;
  for (const auto& w : windows) {
    if (lower(w.title) == key) return w;
  }
  for (const auto& w : windows) {
    if (contains(lower(w.title), key)) return w;
  }
  for (const auto& w : windows) {
    if (contains(lower(w.klass), key)) return w;
  }
  return std::nullopt;
}

// The first match wins, so the order of the tests counts. Titles are looked at only for
// LibreOffice classes: a browser showing "report.docx" stays a browser, while class "libreoffice"
// with "report.odt" in its title gives writer.
std::string window_kind(std::string_view klass, std::string_view title) {
  const std::string c = lower(klass), t = lower(title);
  const bool office = contains(c, "libreoffice");
  if (contains_any(c, {"libreoffice-writer", "soffice.writer"}) ||
      (office && contains_any(t, {".docx", ".odt", ".doc ", "writer"})))
    return "writer";
  if (contains(c, "libreoffice-calc") || (office && contains_any(t, {".xlsx", ".ods", ".csv", "calc"}))) return "calc";
  if (contains(c, "libreoffice-impress") || (office && contains_any(t, {".pptx", ".odp", "impress"}))) return "impress";
  if (contains_any(c, {"chromium", "firefox", "google-chrome", "brave"})) return "browser";
  if (contains_any(c, {"code", "codium", "geany", "mousepad", "gedit", "xed", "pluma", "kate", "sublime",
                       "gnome-text-editor"}))
    return "editor";
  if (contains_any(c, {"terminal", "xterm", "konsole", "tilix", "alacritty", "kitty"})) return "terminal";
  if (contains_any(c, {"thunar", "nemo", "nautilus", "pcmanfm", "dolphin", "caja"})) return "files";
  if (contains_any(c, {"gimp", "inkscape", "krita", "pinta", "kolourpaint"})) return "image";
  if (contains_any(c, {"evince", "atril", "okular", "xreader", "mupdf", "zathura"})) return "pdf";
  if (contains_any(c, {"vlc", "mpv", "celluloid", "totem", "rhythmbox", "parole"})) return "media";
  if (contains_any(c, {"thunderbird", "evolution", "geary"})) return "mail";
  return "";
}

// Best effort: both results are dropped. The pointer target comes from the snapshot, at half the
// width and at most 160 pixels below the top: a window at 100,50 sized 800×600 gives 500,210.
void activate_window(const DesktopState& desktop, const DesktopWindow& w) {
  (void)exec(desktop,
             fmt::format("wmctrl -i -a 0x{:x} 2>/dev/null || xdotool windowactivate --sync {} 2>/dev/null; sleep 0.2",
                         w.id, w.id),
             10s);
  (void)move_pointer(desktop, w.x + w.width / 2, w.y + std::min(w.height / 2, 160));
}

std::optional<DesktopWindow> active_window(const DesktopState& desktop) {
  for (auto& w : list_windows(desktop)) {
    if (w.active) return w;
  }
  return std::nullopt;
}

// Looks for Chromium alone, although window_kind also counts Firefox and others as browsers.
bool browser_in_front(const DesktopState& desktop) {
  for (const auto& w : list_windows(desktop)) {
    if (w.active && contains(lower(w.klass), "chromium")) return true;
  }
  return false;
}

bool browser_window_open(const DesktopState& desktop) {
  for (const auto& w : list_windows(desktop)) {
    if (contains(lower(w.klass), "chromium")) return true;
  }
  return false;
}

bool is_running(const DesktopState& desktop) {
  std::shared_lock lock(desktop.shared->status_lock);
  return desktop.shared->status.state == "running";
}

// The line AT 120,45 button "Save as" gives x 120, y 45, role button and name Save as. A malformed
// first AT line ends the search with nullopt; later ones are not tried.
std::optional<FoundControl> parse_find_line(std::string_view output) {
  for (auto line : helpers::split_lines(output)) {
    if (!line.starts_with("AT ")) continue;
    std::string_view rest = line.substr(3);
    auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view pt = rest.substr(0, space);
    auto comma = pt.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto x = parse_i32(trim(pt.substr(0, comma)));
    auto y = parse_i32(trim(pt.substr(comma + 1)));
    if (!x || !y) return std::nullopt;
    FoundControl f;
    f.x = *x;
    f.y = *y;
    rest.remove_prefix(space + 1);
    auto next = rest.find(' ');
    // Without a second space, next is npos: the rest of the line is the role and the name stays
    // empty.
    f.role = std::string(rest.substr(0, next));
    if (next != std::string_view::npos) f.name = strip_chars(trim(rest.substr(next + 1)), {"\""});
    return f;
  }
  return std::nullopt;
}

void emit_edit_count(const DesktopState& desktop, std::int32_t count) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = "edits";
  o["count"] = count;
  emit_status(desktop, std::move(o));
}

std::int32_t clear_task_edits(const DesktopState& desktop) {
  std::int32_t dropped = 0;
  {
    std::lock_guard lock(desktop.shared->edits_lock);
    dropped = desktop_edits::pending_total(desktop.shared->edits);
    desktop.shared->edits.pending.clear();
  }
  // Emitted after the lock is released, and skipped when nothing was pending, so no event repeats
  // an unchanged count.
  if (dropped > 0) emit_edit_count(desktop, 0);
  return dropped;
}

void record_edit(const DesktopState& desktop, const std::optional<DesktopWindow>& window, std::string_view kind,
                 std::string_view note, std::int32_t count) {
  if (!window) return;
  std::int32_t total = 0;
  {
    std::lock_guard lock(desktop.shared->edits_lock);
    desktop_edits::record(desktop.shared->edits, window->id, window->title, kind, note, count, unix_now());
    total = desktop_edits::pending_total(desktop.shared->edits);
  }
  // The task may run after the caller's reference is gone, so it owns a copy of the state. The
  // total was read under the same lock as the record and therefore includes it.
  DesktopState copy = desktop;
  util::spawn_task("desktop-edits", [copy, total](std::stop_token) { emit_edit_count(copy, total); });
}

namespace {

// The open windows are listed in the error so that the model can retry with a real title. The
// format is chosen at run time, hence fmt::runtime; no translation may use more placeholders than
// the two arguments, or fmt throws.
std::string no_window_text(std::string_view query, const std::vector<DesktopWindow>& open) {
  return fmt::format(fmt::runtime(tr("No window matches '{}'. Open windows:\n{}", "Kein Fenster passt zu '{}'. Offene Fenster:\n{}",
                                     "Ninguna ventana coincide con '{}'. Ventanas abiertas:\n{}")),
                     trim(query), window_list_text(open));
}

}  // namespace

std::expected<std::string, std::string> close_window(const DesktopState& desktop, std::string_view query) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  auto before = list_windows(desktop);
  auto w = find_window(before, query);
  if (!w) return std::unexpected(no_window_text(query, before));
  emit_action(desktop, action_label("act_click", fmt::format("✕ {}", w->title)));
  emit_gesture(desktop, "close");
  (void)exec(desktop,
             fmt::format("wmctrl -i -c 0x{:x} 2>/dev/null || {{ xdotool windowactivate --sync {}; xdotool key "
                         "--clearmodifiers alt+F4; }}",
                         w->id, w->id),
             10s);
  // Gives the program time to close or to open its dialog before the windows are listed again.
  std::this_thread::sleep_for(900ms);
  auto after = list_windows(desktop);
  for (const auto& a : after) {
    // Compared by id, since the title can change meanwhile and another window can share it. A
    // window that is still open is reported as a normal answer, not as an error.
    if (a.id == w->id) {
      return fmt::format(fmt::runtime(tr("Window \"{}\" is still open – probably a dialog is asking something (e.g. "
                                         "whether to save). Open windows:\n{}",
                                         "Fenster \"{}\" ist noch offen – vermutlich fragt ein Dialog nach (z. B. ob "
                                         "gespeichert werden soll). Offene Fenster:\n{}",
                                         "La ventana «{}» sigue abierta: probablemente un diálogo está preguntando "
                                         "algo (p. ej., si guardar). Ventanas abiertas:\n{}")),
                         w->title, window_list_text(after));
    }
  }
  return fmt::format(fmt::runtime(tr("Window \"{}\" closed.\n\nOpen windows:\n{}",
                                     "Fenster \"{}\" geschlossen.\n\nOffene Fenster:\n{}",
                                     "Ventana «{}» cerrada.\n\nVentanas abiertas:\n{}")),
                     w->title, window_list_text(after));
}

std::expected<std::string, std::string> focus_window(const DesktopState& desktop, std::string_view query) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  auto list = list_windows(desktop);
  auto w = find_window(list, query);
  if (!w) return std::unexpected(no_window_text(query, list));
  emit_action(desktop, action_label("act_open", w->title));
  emit_gesture(desktop, "focus");
  activate_window(desktop, *w);
  // Position and size come from the listing made before the window was activated.
  return fmt::format(fmt::runtime(tr("Window \"{}\" is in front (position {},{}, size {}×{}). type_text and press_key "
                                     "now go there.",
                                     "Fenster \"{}\" ist vorn (Position {},{}, Größe {}×{}). type_text und press_key "
                                     "gehen jetzt dorthin.",
                                     "La ventana «{}» está delante (posición {},{}, tamaño {}×{}). type_text y "
                                     "press_key van ahora allí.")),
                     w->title, w->x, w->y, w->width, w->height);
}

}  // namespace velk::desktop
