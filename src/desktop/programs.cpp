/*
 * Starts programs and opens files on the sandbox desktop, and reports success once a window for
 * them is found. launch_app, open_path and open_file share one path: make sure the session runs,
 * list the open windows, run a shell script through exec, then hand the earlier list to
 * wait_for_window. The scripts report through words on stdout (NOTFOUND, NOFILE, NOAPP, STARTED),
 * which the callers turn into translated answers. The window list must be taken before the script
 * runs, or the new window would count as an old one. open_file also keeps process ids in the
 * desktop's shared state, under a lock.
 */
#include "desktop/programs.hpp"

#include <thread>

#include <fmt/format.h>

#include "desktop/env.hpp"
#include "desktop/session.hpp"
#include "desktop/status.hpp"
#include "desktop/words.hpp"
#include "helpers/bus_refusal.hpp"
#include "helpers/regex.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"
#include "zorvo/apps.hpp"
#include "zorvo/routing.hpp"

namespace velk::desktop {
namespace {

using namespace std::chrono_literals;

// The log of what the desktop's commands start for a task; the task reads it with run_command.
constexpr const char* kAppLog = "/tmp/velk-app.log";

// One row of spoken names and the programs that can serve them.
struct Alias {
  // Lower case, because app_aliases lowers the request and then compares for equality.
  std::vector<std::string_view> words;
  // In order of preference: the launch script takes the first one installed. An entry may carry
  // arguments, as "libreoffice --calc" does, and a row needs at least one entry because launch_app
  // reads the front one unchecked.
  std::vector<std::string_view> candidates;
};

const std::vector<Alias>& alias_table() {
  // Rows are searched from the top, so a word entered in two rows would resolve to the upper one.
  static const std::vector<Alias> t = {
      {{"web", "chrome", "browser", "chromium", "internet", "webbrowser"}, {"chromium"}},
      {{"cmd", "bash", "shell", "konsole", "console", "terminal"}, {"xfce4-terminal"}},
      {{"xed", "text", "gedit", "editor", "notepad", "mousepad", "texteditor", "text editor"}, {"xed", "mousepad", "gedit"}},
      {{"pdf", "xreader", "pdf-viewer"}, {"xreader", "evince", "atril"}},
      {{"word", "writer", "textverarbeitung"}, {"libreoffice --writer"}},
      {{"calc", "excel", "tabelle", "spreadsheet", "tabellenkalkulation"}, {"libreoffice --calc"}},
      {{"impress", "powerpoint", "presentation", "präsentation"}, {"libreoffice --impress"}},
      {{"office", "libreoffice"}, {"libreoffice"}},
      {{"gimp", "bildbearbeitung"}, {"gimp"}},
      {{"inkscape"}, {"inkscape"}},
      {{"files", "ordner", "thunar", "dateien", "explorer", "filemanager", "dateimanager", "file manager"}, {"thunar"}},
      {{"bilder", "images", "xviewer", "bildbetrachter", "image viewer"}, {"xviewer", "ristretto", "eog"}},
      {{"rechner", "calculator", "taschenrechner"}, {"gnome-calculator", "mate-calc", "galculator", "xcalc"}},
      {{"settings", "einstellungen"}, {"xfce4-settings-manager"}},
      {{"taskmanager", "task manager", "systemmonitor"}, {"xfce4-taskmanager"}},
  };
  return t;
}

// The 30 s and the log path are written into all three texts. The real wait comes from
// options.window_wait and the path from kAppLog, so a change to either has to be repeated here.
std::string no_window_text(std::string_view started) {
  return i18n::fill(tr("'{0}' was started, but no window appeared within 30 s. Check with list_windows or run_command cat "
                       "/tmp/velk-app.log.",
                       "'{0}' wurde gestartet, aber nach 30 s ist kein Fenster erschienen. Prüfe mit list_windows oder "
                       "run_command cat /tmp/velk-app.log.",
                       "Se inició '{0}', pero en 30 s no apareció ninguna ventana. Compruébalo con list_windows o "
                       "run_command cat /tmp/velk-app.log."),
                    {started});
}

// Why no window came: a refusal of the session's bus in the program's log, said in words (the
// program often ended with 0 and left only D-Bus lines behind); else the plain wait text.
std::string no_window_answer(const DesktopState& desktop, std::string_view started) {
  // The trailing "true" lets the command end with 0 even when the log does not exist yet. If exec
  // itself fails, the answer falls back to the plain text instead of reporting a second error.
  auto log = exec(desktop, fmt::format("tail -c 16000 {} 2>/dev/null; true", kAppLog), std::chrono::seconds(10));
  if (log) {
    if (auto refusal = helpers::bus_refusal(log->stdout_text))
      return helpers::bus_refusal_text(*refusal);
  }
  return no_window_text(started);
}

std::string not_installed_text(std::string_view name) {
  return i18n::fill(tr("The program '{0}' is not installed. Install it with install_packages or use another one.",
                       "Das Programm '{0}' ist nicht installiert. Installiere es mit install_packages oder nimm ein anderes.",
                       "El programa '{0}' no está instalado. Instálalo con install_packages o usa otro."),
                    {name});
}

// Each name offered here, in all three languages, is a word in alias_table. Removing a word there
// means removing it here too.
std::string unknown_program_text(std::string_view name) {
  return i18n::fill(tr("Unknown program '{0}'. Use browser, files, terminal, editor, writer, calc, impress, gimp, inkscape, "
                       "calculator, pdf, images or a program name without arguments.",
                       "Unbekanntes Programm '{0}'. Nutze browser, dateien, terminal, editor, writer, calc, impress, gimp, "
                       "inkscape, rechner, pdf, bilder oder einen Programmnamen ohne Argumente.",
                       "Programa desconocido '{0}'. Usa browser, files, terminal, editor, writer, calc, impress, gimp, "
                       "inkscape, calculator, pdf, images o un nombre de programa sin argumentos."),
                    {name});
}

std::string missing_file_text(std::string_view path) {
  return i18n::fill(tr("The file {0} does not exist. Create it first with write_file (write_file {0} ::: <content>) or "
                       "check the name with run_command ls.",
                       "Die Datei {0} gibt es nicht. Lege sie zuerst mit write_file an (write_file {0} ::: <inhalt>) oder "
                       "prüfe den Namen mit run_command ls.",
                       "El archivo {0} no existe. Créalo primero con write_file (write_file {0} ::: <contenido>) o "
                       "comprueba el nombre con run_command ls."),
                    {path});
}

// What the model is told once a program's window is open: where its typing now goes.
std::string opened_text(const DesktopState& desktop, std::string_view path, std::string_view program,
                        std::string_view title) {
  // The windows are listed again at this point, so the answer shows the state after the new window
  // was brought forward.
  return i18n::fill(tr("{0} is open in {1}. Active window: \"{2}\" – type_text now writes into it (for text the cursor is at "
                       "the start: ctrl+End jumps to the end, ctrl+a selects everything). Then press_key ctrl+s.\n\nOpen "
                       "windows:\n{3}",
                       "{0} ist in {1} geöffnet. Aktives Fenster: \"{2}\" – type_text schreibt jetzt hinein (bei Texten steht "
                       "der Cursor am Anfang: ctrl+End springt ans Ende, ctrl+a markiert alles). Danach press_key "
                       "ctrl+s.\n\nOffene Fenster:\n{3}",
                       "{0} está abierto en {1}. Ventana activa: «{2}»; type_text escribe ahora en ella (en los textos "
                       "el cursor está al principio: ctrl+End salta al final, ctrl+a selecciona todo). Después, "
                       "press_key ctrl+s.\n\nVentanas abiertas:\n{3}"),
                    {path, program, title, window_list_text(list_windows(desktop))});
}

// What follows STARTED depends on the script: a command line from launch_script and open_script, a
// process id from the script in open_file. Without such a line the result is empty.
std::string first_started(std::string_view output) {
  auto lines = started_lines(output);
  return lines.empty() ? std::string() : trim(lines.front());
}

}  // namespace

// Accepts 1 to 60 bytes of ASCII letters, digits, dot, underscore, plus and minus. Spaces,
// slashes, quotes and shell operators all fail, so an accepted name is a single shell word and
// cannot be a path or carry arguments.
bool plain_program_name(std::string_view name) {
  if (name.empty() || name.size() > 60) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Looks in the alias table first and only then accepts the name itself, which is why "text editor"
// works despite its space. "Notepad" gives xed, mousepad, gedit; "htop" gives just "htop"; "htop
// -d 5" gives nullopt. A returned list is never empty.
std::optional<std::vector<std::string>> app_aliases(std::string_view name) {
  const std::string key = lower(strip_chars(trim(name), {"'", "\""}));
  for (const auto& a : alias_table()) {
    for (auto w : a.words) {
      if (w == key) return std::vector<std::string>(a.candidates.begin(), a.candidates.end());
    }
  }
  if (plain_program_name(key)) return std::vector<std::string>{key};
  return std::nullopt;
}

// The creative apps' links count among the programs a start by name finds (last on PATH).
std::string first_function() {
  // The unquoted "set -- $c" splits a candidate into words, so for "libreoffice --writer" only
  // "libreoffice" is looked up while the whole candidate is printed. Overwriting the positional
  // parameters does not disturb the loop, whose list was expanded beforehand. If nothing is found,
  // nothing is printed.
  return zorv_path_line() +
         "first() { for c in \"$@\"; do set -- $c; command -v \"$1\" >/dev/null 2>&1 && { echo \"$c\"; return; }; done; }\n";
}

std::string launch_script(const std::vector<std::string>& candidates) {
  std::string list;
  // Quoting keeps a candidate with arguments together as one parameter of first.
  for (const auto& c : candidates) list += " " + quote(c);
  // $C stays unquoted so that "libreoffice --calc" splits into program and argument again. "setsid
  // -f" forks, so the script ends while the program runs on. A missing program also exits with 0,
  // so the caller has to read the output, not the exit code. The doubled braces are fmt escapes.
  return fmt::format(
      "{}C=$(first{})\n[ -z \"$C\" ] && {{ echo NOTFOUND; exit 0; }}\n"
      "cd /home/velk; {}\necho \"STARTED $C\"\n",
      first_function(), list, logged("setsid -f $C", kAppLog));
}

// Picks out the script's own reports and drops other output: "STARTED xed" yields "xed", while a
// line with the word further in is ignored.
std::vector<std::string> started_lines(std::string_view output) {
  std::vector<std::string> out;
  for (auto line : helpers::split_lines(output)) {
    if (line.size() >= 8 && line.starts_with("STARTED ")) out.emplace_back(line.substr(8));
  }
  return out;
}

// Finds the window that belongs to a start and brings it to the front. A title containing the name
// wins over a window that is merely new. Returns nullopt when neither turns up within the limit.
std::optional<DesktopWindow> wait_for_window(const DesktopState& desktop, const std::vector<DesktopWindow>& before,
                                             std::string_view name, std::chrono::seconds limit) {
  const std::string key = lower(name);
  // Two polls per second: a limit of 30 s gives 60 rounds. Only the sleeps are counted, so the
  // time spent listing windows comes on top, and a limit of 0 returns without looking.
  const long polls = static_cast<long>(limit.count()) * 2;
  for (long i = 0; i < polls; ++i) {
    std::this_thread::sleep_for(500ms);
    auto now = list_windows(desktop);
    std::optional<DesktopWindow> found;
    // An empty name must skip this search, since an empty string is found in every title and the
    // first window listed would win. The title match does not consult the earlier list, so a
    // program that shows the file in a window it already had is found as well.
    if (!key.empty()) {
      for (const auto& w : now) {
        if (lower(w.title).find(key) != std::string::npos) {
          found = w;
          break;
        }
      }
    }
    // Windows are told apart by id, not title, so a second window with the same title still counts
    // as new.
    if (!found) {
      for (const auto& w : now) {
        bool old = false;
        for (const auto& b : before) old = old || b.id == w.id;
        if (!old) {
          found = w;
          break;
        }
      }
    }
    if (found) {
      // The ten seconds below start after this pause, so a window found in the last poll can
      // extend the call well past the limit.
      std::this_thread::sleep_for(600ms);
      // A new window can be listed before it takes the focus (on a loaded machine for seconds), and
      // what is typed next must reach it: it is brought forward until the desktop lists it in front.
      const auto until = std::chrono::steady_clock::now() + 10s;
      // The window is activated at least once. On success the fresh entry is returned, with the
      // title it has by now; after ten seconds the window is returned even though it was not seen
      // in front.
      do {
        activate_window(desktop, *found);
        for (const auto& w : list_windows(desktop)) {
          if (w.id == found->id && w.active) return w;
        }
      } while (std::chrono::steady_clock::now() < until);
      return found;
    }
  }
  return std::nullopt;
}

// Brings an already open window of the program forward, or starts the first installed candidate
// and waits for its window.
TextOutcome launch_app(const DesktopState& desktop, std::string_view name) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  const std::string shown = trim(name);
  auto candidates = app_aliases(name);
  if (!candidates) return std::unexpected(unknown_program_text(shown));
  auto before = list_windows(desktop);
  // Candidates with an option are left out of the reuse check: writer, calc and impress would all
  // reduce to the key "libreoffice", and an open spreadsheet could then answer a request for a
  // text document.
  if (candidates->front().find("--") == std::string::npos) {
    // Only the preferred candidate is compared, as a lower-case part of the window class. For
    // "editor" the key is "xed", so an open mousepad window is not reused.
    const std::string key = util::lower_ascii(helpers::split_white_space(candidates->front()).front());
    for (const auto& w : before) {
      if (lower(w.klass).find(key) == std::string::npos) continue;
      emit_action(desktop, action_label("act_open", w.title));
      emit_gesture(desktop, "focus");
      activate_window(desktop, w);
      return i18n::fill(tr("The program was already open and is now in front: \"{0}\".\n\nOpen windows:\n{1}",
                           "Das Programm war schon offen und ist jetzt vorn: \"{0}\".\n\nOffene Fenster:\n{1}",
                           "El programa ya estaba abierto y ahora está delante: «{0}».\n\nVentanas abiertas:\n{1}"),
                        {w.title, window_list_text(list_windows(desktop))});
    }
  }
  emit_action(desktop, action_label("act_open", shown));
  emit_gesture(desktop, "launch");
  auto run = exec(desktop, launch_script(*candidates), 20s);
  if (!run) return std::unexpected(run.error());
  if (run->stdout_text.find("NOTFOUND") != std::string::npos) return std::unexpected(not_installed_text(shown));
  std::string command = first_started(run->stdout_text);
  // Keeps the answer readable with the requested name if the script printed no STARTED line.
  if (command.empty()) command = shown;
  // With an empty name only a window missing from the earlier list is accepted.
  auto window = wait_for_window(desktop, before, "", desktop.shared->options.window_wait);
  if (!window) return std::unexpected(no_window_answer(desktop, command));
  return i18n::fill(tr("{0} started. Active window: \"{1}\" – type_text and press_key now go there.\n\nOpen windows:\n{2}",
                       "{0} gestartet. Aktives Fenster: \"{1}\" – type_text und press_key gehen jetzt dorthin.\n\nOffene "
                       "Fenster:\n{2}",
                       "{0} iniciado. Ventana activa: «{1}»; type_text y press_key van ahora allí.\n\nVentanas "
                       "abiertas:\n{2}"),
                    {command, window->title, window_list_text(list_windows(desktop))});
}

// Tells whether a shell command names a graphical program as a whole word. "cd /tmp && gimp a.png"
// matches; "gimp-2.10" does not, because a space or the end must follow, and "/usr/bin/gimp" does
// not, because a slash precedes the name. The pattern is built once, on the first call.
bool starts_gui_program(std::string_view command) {
  static const helpers::Regex re = [] {
    std::string names = "xed|mousepad|gedit|thunar|gimp|inkscape|xreader|evince|xviewer|ristretto|eog|celluloid|vlc|"
                        "xfce4-terminal|firefox|libreoffice(?:\\s+--(?:writer|calc|impress))?";
    for (const auto& app : zorvo::app_table()) {
      std::string n(app.name);
      std::string escaped;
      for (char c : n) {
        // Dot and plus would otherwise act as regex operators. An app name with any other special
        // character needs it added here.
        if (c == '.' || c == '+') escaped.push_back('\\');
        escaped.push_back(c);
      }
      names += "|" + escaped;
    }
    return *helpers::Regex::compile("(?:^|[;&|(\\s])(?:(?:nohup|setsid)\\s+)?(?:" + names + ")(?=\\s|$)");
  }();
  return re.search(command);
}

// The last part of a path, for display: "/home/velk/docs/" gives "docs". For "/" nothing is left
// after the slash, so the path itself is returned.
std::string display_name(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return last.empty() ? std::string(path) : std::string(last);
}

// Drops the last extension so that the title search also succeeds when a program hides it:
// "report.final.odt" becomes "report.final". A leading dot is no extension, so ".bashrc" stays
// whole.
std::string window_name(std::string_view display) {
  auto dot = display.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(display);
  return std::string(display.substr(0, dot));
}

std::string open_script(std::string_view path) {
  std::string s(first_function());
  s += "F=" + quote(path) + "\n";
  s += "[ -e \"$F\" ] || { echo NOFILE; exit 0; }\n";
  // Folders are decided before extensions, so a folder named "old.pdf" still goes to thunar. The
  // extension is lowered, so "Photo.JPG" reaches the jpg arm; without a dot, E holds the whole
  // path and normally falls through to the content check.
  s += "C=\nif [ -d \"$F\" ]; then C=thunar; else\n  E=$(printf '%s' \"${F##*.}\" | tr A-Z a-z)\n  case \"$E\" in\n";
  // The quotes make "gio launch" one candidate, for which first looks up only "gio".
  s += "    desktop) C=$(first exo-open 'gio launch') ;;\n";
  s += "    html|htm|svg) C=chromium ;;\n";
  s += "    pdf) C=$(first xreader evince atril chromium) ;;\n";
  s += "    png|jpg|jpeg|gif|bmp|webp|tif|tiff) C=$(first xviewer ristretto eog gimp) ;;\n";
  s += "    doc|docx|odt|rtf) C='libreoffice --writer' ;;\n";
  s += "    xls|xlsx|ods|csv) C='libreoffice --calc' ;;\n";
  s += "    ppt|pptx|odp) C='libreoffice --impress' ;;\n";
  s += "    mp3|wav|ogg|flac|m4a|mp4|mkv|webm|avi|mov) C=$(first celluloid vlc mpv totem) ;;\n";
  // The creative apps open their own file types when installed, else the desktop's default.
  s += zorvo::open_case_arms();
  // This arm matches everything and must stay last, since a shell case takes the first match. Here
  // the content decides: text, JSON, scripts and empty files go to an editor, the rest to the
  // desktop's default opener.
  s += "    *) case \"$(file -b --mime-type \"$F\" 2>/dev/null)\" in\n"
       "         text/*|inode/x-empty|application/json|application/xml|application/javascript|application/x-shellscript) "
       "C=$(first xed mousepad gedit) ;;\n"
       "         *) C=$(first exo-open xdg-open) ;;\n"
       "       esac ;;\n  esac\nfi\n";
  s += "[ -z \"$C\" ] && { echo NOAPP; exit 0; }\n";
  // The session's file manager already runs, and a task may not hand it a command line (that
  // would start programs outside the task); showing a folder is the one thing it may ask of it.
  // Where that fails (no session manager, another desktop), the task starts its own.
  std::string uri = "file://";
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    uri += helpers::percent_encode(path.substr(at, slash - at));
    if (slash < path.size()) uri += '/';
    at = slash + 1;
  }
  // With --print-reply dbus-send waits for the answer, up to 20 s, and an error reply makes it
  // fail, which leads on to the start below. The exit after STARTED prevents a second file
  // manager.
  s += "if [ -d \"$F\" ] && command -v dbus-send >/dev/null 2>&1 && " +
       logged("dbus-send --session --print-reply --reply-timeout=20000 --dest=org.xfce.FileManager "
              "/org/xfce/FileManager org.xfce.FileManager.DisplayFolder string:" +
                  quote(uri) + " \"string:${DISPLAY:-}\" string:",
              kAppLog) +
       "; then\n  echo \"STARTED $C\"; exit 0\nfi\n";
  // $C is unquoted to split off its arguments, while "$F" is quoted so that a path with spaces
  // remains one argument.
  s += "cd \"$(dirname \"$F\")\"; " + logged("setsid -f $C \"$F\"", kAppLog) + "\n";
  s += "echo \"STARTED $C\"\n";
  return s;
}

// Opens a file or folder with the program its type calls for; open_file is the variant where the
// caller names the program.
TextOutcome open_path(const DesktopState& desktop, std::string_view path) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  auto before = list_windows(desktop);
  const std::string shown = display_name(path);
  emit_action(desktop, action_label("act_open", shown));
  emit_gesture(desktop, "open");
  auto run = exec(desktop, open_script(path), 20s);
  if (!run) return std::unexpected(run.error());
  if (run->stdout_text.find("NOFILE") != std::string::npos) return std::unexpected(missing_file_text(path));
  if (run->stdout_text.find("NOAPP") != std::string::npos) {
    return std::unexpected(i18n::fill(tr("No matching program found for {0}. Start one with open_app.",
                                         "Kein passendes Programm für {0} gefunden. Starte eines mit open_app.",
                                         "No se encontró ningún programa adecuado para {0}. Inicia uno con open_app."), {path}));
  }
  const std::string command = first_started(run->stdout_text);
  // For "report.odt" the search is for "report" in a title, so a document that is already open in
  // some window is found too.
  auto window = wait_for_window(desktop, before, window_name(shown), desktop.shared->options.window_wait);
  if (!window) return std::unexpected(no_window_answer(desktop, command));
  return opened_text(desktop, path, command, window->title);
}

// Opens a file in a named program and replaces the instance that an earlier call started for the
// same program name.
TextOutcome open_file(const DesktopState& desktop, std::string_view path, std::string_view program) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  const std::string prog = trim(program);
  // The program is a plain command name; anything else never reaches the script.
  if (!plain_program_name(prog)) return std::unexpected(unknown_program_text(prog));
  emit_action(desktop, action_label("act_open", display_name(path)));
  emit_gesture(desktop, "open");
  std::optional<std::int64_t> old;
  {
    // The lock covers just the map lookup and is released before the script runs, so a slow start
    // does not hold up other users of the map.
    std::lock_guard lock(desktop.shared->started_lock);
    auto it = desktop.shared->started.find(prog);
    if (it != desktop.shared->started.end()) old = it->second;
  }
  std::string s = "F=" + quote(path) + "\nP=" + quote(prog) + "\n";
  s += "[ -e \"$F\" ] || { echo NOFILE; exit 0; }\n";
  s += "command -v \"$P\" >/dev/null || { echo NOAPP; exit 0; }\n";
  // The process id may have been reused since the last call, so the old process is ended only if
  // its command line still contains the program name. The half second gives it time to close
  // before the new one starts.
  if (old) {
    s += fmt::format("O={}; if [ -r /proc/$O/cmdline ] && tr '\\0' ' ' </proc/$O/cmdline | grep -qF -- \"$P\"; then "
                     "kill \"$O\" 2>/dev/null && sleep 0.5; fi\n",
                     *old);
  }
  // There is no -f here, unlike in launch_script: the shell puts the command in the background
  // itself, so that $! can supply the process id for the next call.
  s += "cd \"$(dirname \"$F\")\"; " + logged("setsid \"$P\" \"$F\"", kAppLog) + " &\necho \"STARTED $!\"\n";
  auto before = list_windows(desktop);
  auto run = exec(desktop, s, 20s);
  if (!run) return std::unexpected(run.error());
  if (run->stdout_text.find("NOFILE") != std::string::npos) return std::unexpected(missing_file_text(path));
  if (run->stdout_text.find("NOAPP") != std::string::npos) return std::unexpected(not_installed_text(prog));
  // Only a positive number is stored, because kill treats 0 and negative values as process groups.
  // The map holds one id per program name, and the newest replaces the previous one.
  if (auto pid = parse_i32(first_started(run->stdout_text)); pid && *pid > 0) {
    std::lock_guard lock(desktop.shared->started_lock);
    desktop.shared->started[prog] = *pid;
  }
  // Searches titles for the program's name, not the file's; if no title contains it, any new
  // window is taken.
  auto window = wait_for_window(desktop, before, prog, desktop.shared->options.window_wait);
  if (!window) return std::unexpected(no_window_answer(desktop, prog));
  return opened_text(desktop, path, prog, window->title);
}

}  // namespace velk::desktop
