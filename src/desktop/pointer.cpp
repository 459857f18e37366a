/*
 * Drives the mouse and keyboard of the desktop by running xdotool scripts in the sandbox, and
 * reports each action to the live view. Public actions first make sure the desktop is started,
 * then announce what they do, run the script and turn a failure into a translated message. Mouse
 * actions share move_pointer, which clamps the target to the screen size kept in the shared status
 * under status_lock. Clicks, key presses and typing also go into the edit record, together with
 * the window in front. Typing chooses between pasting and single key strokes, while point and
 * type_into_field first resolve a name to a position.
 */
#include "desktop/pointer.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/env.hpp"
#include "desktop/key_combos.hpp"
#include "desktop/ocr.hpp"
#include "desktop/session.hpp"
#include "desktop/status.hpp"
#include "desktop/words.hpp"
#include "desktop_edits/desktop_edits.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/redact.hpp"

namespace velk::desktop {
namespace {

using helpers::join;

using namespace std::chrono_literals;

// Puts the trimmed error output of a command into the {0} of a translated message.
std::string failure(std::string_view text, std::string_view stderr_text) {
  return i18n::fill(text, {trim(stderr_text)});
}

std::string_view note_word_keys() { return i18n::pick("keys", "Tasten", "teclas"); }
std::string_view note_word_typed() { return i18n::pick("typed", "getippt", "escrito"); }

std::expected<bool, std::string> type_impl(const DesktopState& desktop, std::string_view text, bool secret_hint);

}  // namespace

std::pair<std::int32_t, std::int32_t> clamp_point(const DesktopState& desktop, std::int32_t x, std::int32_t y) {
  std::uint32_t w = 1, h = 1;
  {
    std::shared_lock lock(desktop.shared->status_lock);
    // A size of 0 is raised to 1, because std::clamp needs an upper bound that is not below the
    // lower one.
    w = std::max<std::uint32_t>(desktop.shared->status.width, 1);
    h = std::max<std::uint32_t>(desktop.shared->status.height, 1);
  }
  // The last valid pixel is width - 1: on a 1280 wide screen 1500 becomes 1279 and -5 becomes 0.
  // The bounds are 64-bit because an unsigned width may not fit into 32 signed bits.
  const std::int64_t cx = std::clamp<std::int64_t>(x, 0, static_cast<std::int64_t>(w) - 1);
  const std::int64_t cy = std::clamp<std::int64_t>(y, 0, static_cast<std::int64_t>(h) - 1);
  return {static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)};
}

// Moves in 18 steps that start fast and slow down towards the target. The share covered at step i
// is (2*i*18 - i*i) / 324: step 9 gives 243/324, so a way of 400 pixels is at 300 by half time.
// The multiplication comes before the division, since shell arithmetic has whole numbers only. The
// grep passes nothing but numeric X and Y lines to eval, and 640,400 is the start when the
// position cannot be read.
std::string glide_script(std::int32_t x, std::int32_t y) {
  return fmt::format(
      "TX={}; TY={}; X=; Y=\n"
      "eval \"$(xdotool getmouselocation --shell 2>/dev/null | grep -E '^(X|Y)=[0-9]+$')\"\n"
      "X=${{X:-640}}; Y=${{Y:-400}}; S=18; i=1\n"
      "while [ $i -le $S ]; do NX=$((X + (TX - X) * (2*i*S - i*i) / (S*S))); NY=$((Y + (TY - Y) * (2*i*S - i*i) / "
      "(S*S))); xdotool mousemove $NX $NY; sleep 0.016; i=$((i+1)); done\n"
      "xdotool mousemove $TX $TY\n",
      x, y);
}

Done move_pointer(const DesktopState& desktop, std::int32_t x, std::int32_t y) {
  auto [cx, cy] = clamp_point(desktop, x, y);
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = "pointer";
  o["x"] = cx;
  o["y"] = cy;
  o["ms"] = 450;
  // Sent before the script runs, so the view can move its pointer while the real one glides.
  emit_status(desktop, std::move(o));
  auto run = exec(desktop, glide_script(cx, cy), 15s);
  if (!run) return std::unexpected(run.error());
  return {};
}

Done click_at(const DesktopState& desktop, std::string_view label, std::int32_t x, std::int32_t y, std::uint8_t button,
              std::uint8_t clicks) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  if (auto moved = move_pointer(desktop, x, y); !moved) return moved;
  // The live view shows where the pointer really went.
  auto [cx, cy] = clamp_point(desktop, x, y);
  emit_action(desktop, action_label("act_click", label), &cx, &cy);
  // A click count of 0 is treated as 1. The short sleep lets the window under the pointer notice
  // its arrival before the button goes down.
  auto run = exec(desktop, fmt::format("sleep 0.08; xdotool click --repeat {} --delay 90 {}", clicks == 0 ? 1 : clicks,
                                       button),
                  10s);
  if (!run) return std::unexpected(run.error());
  if (run->code != 0) return std::unexpected(failure(tr("Click failed: {0}", "Klick fehlgeschlagen: {0}",
                                                        "Falló el clic: {0}"), run->stderr_text));
  // Asked after the click, because the click itself may bring another window to the front.
  if (auto w = active_window(desktop)) {
    const std::string word(i18n::pick("clicked", "geklickt:", "clic en"));
    record_edit(desktop, w, window_kind(w->klass, w->title), word + " " + truncate_chars(label, 60), 0);
  }
  return {};
}

// A single left click with the coordinates as label; the returned text repeats the requested
// position.
TextResult click_at_task(const DesktopState& desktop, std::int32_t x, std::int32_t y) {
  auto done = click_at(desktop, fmt::format("{},{}", x, y), x, y, 1, 1);
  if (!done) return std::unexpected(done.error());
  return fmt::format("Position {},{}", x, y);
}

// Press, glide and release are separate commands, so the button stays down across them and the
// order of the error checks matters.
Done drag(const DesktopState& desktop, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  if (auto moved = move_pointer(desktop, x1, y1); !moved) return moved;
  auto [cx, cy] = clamp_point(desktop, x1, y1);
  emit_action(desktop, action_label("act_click", fmt::format("{},{} → {},{}", x1, y1, x2, y2)), &cx, &cy);
  emit_gesture(desktop, "drag");
  // R keeps xdotool's status, which the sleep would otherwise replace with its own.
  auto down = exec(desktop, "xdotool mousedown 1; R=$?; sleep 0.15; exit $R", 10s);
  if (!down) return std::unexpected(down.error());
  if (down->code != 0) {
    // Nothing is held: release for certain and report the failure.
    (void)exec(desktop, "xdotool mouseup 1", 10s);
    return std::unexpected(failure(tr("Click failed: {0}", "Klick fehlgeschlagen: {0}",
                                      "Falló el clic: {0}"), down->stderr_text));
  }
  // A failed move is not returned yet: the button is held at this point and must be released
  // first, or later pointer moves would go on dragging.
  auto moved = move_pointer(desktop, x2, y2);
  auto up = exec(desktop, "sleep 0.2; xdotool mouseup 1", 10s);
  // Errors are reported in this order: the release could not be run, the move failed, the release
  // returned a failure.
  if (!up) return std::unexpected(up.error());
  if (!moved) return moved;
  if (up->code != 0) return std::unexpected(failure(tr("Click failed: {0}", "Klick fehlgeschlagen: {0}",
                                                       "Falló el clic: {0}"), up->stderr_text));
  return {};
}

Done scroll(const DesktopState& desktop, bool down) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  std::int32_t w = 0, h = 0;
  {
    // The lock ends with this block, before move_pointer, because clamp_point takes the same lock
    // again.
    std::shared_lock lock(desktop.shared->status_lock);
    w = static_cast<std::int32_t>(desktop.shared->status.width);
    h = static_cast<std::int32_t>(desktop.shared->status.height);
  }
  // Wheel events go to the window under the pointer, so it is first brought to the middle of the
  // screen.
  if (auto moved = move_pointer(desktop, w / 2, h / 2); !moved) return moved;
  emit_action(desktop, action_label(down ? "act_scroll_down" : "act_scroll_up"));
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = "scroll";
  o["down"] = down;
  emit_status(desktop, std::move(o));
  // X treats the wheel as buttons: 4 is up, 5 is down. One scroll is five notches.
  auto run = exec(desktop, fmt::format("xdotool click --repeat 5 --delay 40 {}", down ? 5 : 4), 15s);
  if (!run) return std::unexpected(run.error());
  if (run->code != 0) {
    return std::unexpected(failure(tr("Scrolling failed: {0}", "Scrollen fehlgeschlagen: {0}",
                                      "Falló el desplazamiento: {0}"), run->stderr_text));
  }
  return {};
}

Done press_key(const DesktopState& desktop, std::string_view keys) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  auto combos = key_combos(keys);
  bool valid = !combos.empty();
  // This check has to come before the command is built, since the combinations are joined into it
  // without quoting. A blank text gives no combinations and is refused as well.
  for (const auto& c : combos) valid = valid && !c.empty() && valid_key_combo(c);
  if (!valid) {
    return std::unexpected(i18n::fill(tr("Invalid key combination: {0}", "Ungültige Tastenkombination: {0}",
                                         "Combinación de teclas no válida: {0}"), {keys}));
  }
  const std::string joined = join(combos, " ");
  emit_action(desktop, action_label("act_key", joined));
  emit_status_kind(desktop, "key");
  // Asked before the keys are sent, because a key such as alt+F4 can close the window the record
  // should name.
  auto window = active_window(desktop);
  // xdotool presses the combinations one after the other: "strg+c enter" is sent as "ctrl+c
  // Return". --clearmodifiers lifts modifiers that are still held, so they do not mix into the
  // keys.
  auto run = exec(desktop, "xdotool key --clearmodifiers " + joined, 15s);
  if (!run) return std::unexpected(run.error());
  if (run->code != 0) {
    return std::unexpected(failure(tr("Key press failed: {0}", "Taste fehlgeschlagen: {0}",
                                      "Falló la pulsación de tecla: {0}"), run->stderr_text));
  }
  const std::string kind = window ? window_kind(window->klass, window->title) : std::string();
  record_edit(desktop, window, kind, fmt::format("{} {}", note_word_keys(), joined),
              static_cast<std::int32_t>(desktop_edits::count_edit_keys(kind, combos)));
  return {};
}

bool looks_secret(std::string_view text) { return util::looks_secret(text); }

// The mask has the same six dots for every secret, so its width does not tell the length.
std::string shown_text(std::string_view text, bool secret) { return secret ? std::string("••••••") : std::string(text); }

// Length alone decides only above 300 characters; the listed kinds paste even a single one. With
// no known window the kind is empty, so a text of 300 characters is still typed.
bool use_clipboard(std::string_view kind, std::size_t chars) {
  return chars > 300 || kind == "mail" || kind == "writer" || kind == "editor" || kind == "impress" ||
         kind == "browser";
}

// Pastes by lending the clipboard: save its text, put the new text in, press ctrl+v, then put the
// old text back. Base64 carries quotes, line breaks and trailing newlines unchanged through the
// shell. xclip must keep running to serve a selection, hence setsid, and the half second before
// pkill gives the window time to fetch the text. The timeouts keep a clipboard owner that does not
// answer from blocking the script. R is taken right after the key press, so the exit code speaks
// of the paste and not of the restoring.
std::string paste_script(std::string_view text) {
  // The text and the user's clipboard travel in the script and in shell variables only; nothing of
  // them is written to a file.
  return fmt::format(
      "command -v xclip >/dev/null 2>&1 || exit 3\n"
      "U=; SAVED=0\n"
      "if timeout 1 xclip -selection clipboard -o -t TARGETS 2>/dev/null | grep -qE '^(UTF8_STRING|STRING|TEXT|text/plain.*)$'; then\n"
      "  U=$(timeout 1 xclip -selection clipboard -o 2>/dev/null | base64 -w0) && SAVED=1\n"
      "fi\n"
      "pkill -x xclip 2>/dev/null\n"
      "printf '%s' {} | base64 -d | setsid xclip -selection clipboard -i >/dev/null 2>&1\n"
      "sleep 0.3; xdotool key --clearmodifiers ctrl+v; R=$?\n"
      "sleep 0.5; pkill -x xclip 2>/dev/null\n"
      "if [ \"$SAVED\" = 1 ]; then printf '%s' \"$U\" | base64 -d | setsid xclip -selection clipboard -i >/dev/null 2>&1; fi\n"
      "exit $R\n",
      quote(sandbox_channel::encode_base64(text)));
}

// The "--" ends the options, so a text beginning with a dash is typed and not read as a switch.
std::string type_script(std::string_view text) { return "xdotool type --delay 28 -- " + quote(text); }

namespace {

// Returns true when the text was pasted and false when it was typed key by key.
std::expected<bool, std::string> type_impl(const DesktopState& desktop, std::string_view text, bool secret_hint) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  // Judged on the whole text before anything is shortened: the first 40 characters alone might not
  // look like a secret.
  const bool secret = secret_hint || looks_secret(text);
  emit_action(desktop, action_label("act_type", shown_text(truncate_chars(text, 40), secret)));
  auto window = active_window(desktop);
  const std::string kind = window ? window_kind(window->klass, window->title) : std::string();
  const std::string note = fmt::format("{} „{}“", note_word_typed(), shown_text(truncate_chars(text, 60), secret));
  const std::size_t chars = char_count(text);
  if (use_clipboard(kind, chars)) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["kind"] = "typing";
    o["chars"] = std::min<std::size_t>(chars, 40);
    o["ms"] = 900;
    emit_status(desktop, std::move(o));
    auto run = exec(desktop, paste_script(text), 30s);
    if (!run) return std::unexpected(run.error());
    // Any other exit code, such as 3 for a missing xclip, falls through to typing below. A command
    // that could not be run at all is returned as an error instead.
    if (run->code == 0) {
      record_edit(desktop, window, kind, note, 1);
      return true;
    }
  }
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = "typing";
  o["chars"] = chars;
  // Follows the 28 ms delay of type_script: 100 characters are announced as 3100 ms.
  o["ms"] = 28 * chars + 300;
  emit_status(desktop, std::move(o));
  // The time limit grows with the text: 1000 characters take about 28 s at that delay and get 170
  // s.
  auto run = exec(desktop, type_script(text), std::chrono::seconds(chars / 20 + 120));
  if (!run) return std::unexpected(run.error());
  if (run->code != 0) return std::unexpected(failure(tr("Typing failed: {0}", "Tippen fehlgeschlagen: {0}",
                                                        "Falló la escritura: {0}"), run->stderr_text));
  record_edit(desktop, window, kind, note, kind == "calc" ? 1 : 0);
  return false;
}

}  // namespace

std::expected<bool, std::string> type_text(const DesktopState& desktop, std::string_view text) {
  return type_impl(desktop, text, false);
}

// A failed run and a name that was not found both give nullopt, which lets point go on to text
// recognition. The name is quoted because it becomes part of a shell command.
std::optional<FoundControl> find_control(const DesktopState& desktop, std::string_view name, bool edit_only) {
  auto run = exec(desktop, fmt::format("velk-screen --find {} {} 2>/dev/null", quote(name), edit_only ? "edit" : "-"),
                  20s);
  if (!run) return std::nullopt;
  return parse_find_line(run->stdout_text);
}

std::expected<bool, std::string> type_into_field(const DesktopState& desktop, std::string_view field,
                                                 std::string_view text) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  auto found = find_control(desktop, field, true);
  if (!found) {
    return std::unexpected(i18n::fill(
        tr("No field “{0}” found in the window in front. Use read_screen and name the field as it is called there, "
           "or click it with x,y and type then.",
           "Kein Eingabefeld „{0}“ im Fenster vorn gefunden. Nimm read_screen und nenne das Feld, wie es dort heißt, "
           "oder klicke es mit x,y an und tippe dann.",
           "No se encontró ningún campo «{0}» en la ventana de delante. Usa read_screen y nombra el campo como se "
           "llama allí, o haz clic en él con x,y y escribe después."),
        {field}));
  }
  // The click gives the field the keyboard focus; type_impl sends its keys to whatever has it.
  if (auto clicked = click_at(desktop, found->name, found->x, found->y, 1, 1); !clicked) {
    return std::unexpected(clicked.error());
  }
  // A password field forces masking even when the text itself does not look secret.
  return type_impl(desktop, text, found->role == "password");
}

// Accepts two numbers separated by commas or white space. "120, 45" yields an empty piece between
// comma and space, which is removed, leaving 120 and 45. "12" has no separator and "1,2,3" has too
// many pieces, so both give nullopt and the caller can treat them as names.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_xy(std::string_view text) {
  std::vector<std::string> pieces;
  std::string cur;
  bool any = false;
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      pieces.push_back(cur);
      cur.clear();
      any = true;
    } else {
      cur.push_back(c);
    }
  }
  pieces.push_back(cur);
  std::erase_if(pieces, [](const std::string& p) { return p.empty(); });
  if (!any || pieces.size() != 2) return std::nullopt;
  auto x = parse_i32(trim(pieces[0]));
  auto y = parse_i32(trim(pieces[1]));
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

// Tries the cheapest reading first: coordinates, then a control by name, then recognised text on
// the screen. Only when the last fails does the caller see an error. No button is pressed.
TextResult point(const DesktopState& desktop, std::string_view target) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  const std::string t = strip_chars(trim(target), {"\"", "'", "“", "„"});
  std::string label;
  std::int32_t x = 0, y = 0;
  if (auto xy = parse_xy(t)) {
    x = xy->first;
    y = xy->second;
    label = fmt::format("{},{}", x, y);
  } else if (auto c = find_control(desktop, t, false)) {
    x = c->x;
    y = c->y;
    label = c->name;
  } else {
    auto m = click_text(desktop, t);
    if (!m) return std::unexpected(m.error());
    x = m->x;
    y = m->y;
    label = m->text;
  }
  if (auto moved = move_pointer(desktop, x, y); !moved) return std::unexpected(moved.error());
  const std::string text = action_label("act_point", label);
  {
    // Writing needs the exclusive lock; the block ends it before the events are sent.
    std::unique_lock lock(desktop.shared->status_lock);
    desktop.shared->status.last_action = text;
  }
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = "action";
  o["action"] = text;
  o["x"] = x;
  o["y"] = y;
  o["point"] = true;
  emit_status(desktop, std::move(o));
  emit_gesture(desktop, "look");
  return fmt::format("„{}“ ({},{})", label, x, y);
}

// Reads the text currently marked with the mouse, which X keeps apart from the clipboard. A
// character takes up to 4 bytes in UTF-8, so for 100 characters head lets 400 bytes through and
// first_chars makes the exact cut. A missing xclip, an empty selection and a failed run all give
// an empty string.
std::string read_primary_selection(const DesktopState& desktop, std::size_t max_chars) {
  auto run = exec(desktop,
                  fmt::format("command -v xclip >/dev/null 2>&1 || exit 0; timeout 2 xclip -o -selection primary "
                              "2>/dev/null | head -c {}",
                              4 * max_chars),
                  5s);
  if (!run) return "";
  return std::string(helpers::first_chars(trim(run->stdout_text), max_chars));
}

}  // namespace velk::desktop
