// Desktop starters, the program lists, the creative apps' links and the drop target.
#include <fmt/format.h>

#include "desktop/env.hpp"
#include "desktop/programs.hpp"
#include "desktop/root.hpp"
#include "desktop/scripts.hpp"
#include "desktop/session.hpp"
#include "desktop/status.hpp"
#include "desktop/words.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/log.hpp"

namespace velk::desktop {
namespace {

using namespace std::chrono_literals;

std::string not_created(std::string_view why) {
  return i18n::fill(tr("The shortcut could not be created: {0}", "Die Verknüpfung konnte nicht angelegt werden: {0}",
                       "No se pudo crear el acceso directo: {0}"), {why});
}

std::string no_program(std::string_view what) {
  return i18n::fill(
      tr("No program \"{0}\" found. If it is not installed, install it with install_packages <package> and call "
         "desktop_shortcut again. For a web page give the address (https://…), for a file or folder the path (~/…).",
         "Kein Programm \"{0}\" gefunden. Ist es nicht installiert, installiere es mit install_packages <paket> und "
         "rufe danach desktop_shortcut erneut auf. Für eine Webseite gib die Adresse an (https://…), für eine Datei "
         "oder einen Ordner den Pfad (~/…).",
         "No se encontró ningún programa «{0}». Si no está instalado, instálalo con install_packages <paquete> y "
         "vuelve a llamar a desktop_shortcut. Para una página web indica la dirección (https://…); para un archivo o "
         "una carpeta, la ruta (~/…)."),
      {what});
}

}  // namespace

std::expected<ShortcutPlan, std::string> plan_shortcut(std::string_view argument) {
  const std::string target = trim(strip_chars(trim(argument), {"\"", "'", "`"}));
  if (target.empty()) return std::unexpected(no_program(trim(argument)));
  const std::string low = lower(target);
  ShortcutPlan plan;
  if (low.starts_with("http://") || low.starts_with("https://") || low.starts_with("www.")) {
    bool bad = false;
    for (unsigned char c : target) bad = bad || std::isspace(c) || c < 0x20 || c == 0x7f;
    std::string_view rest = low;
    if (rest.starts_with("https://")) rest.remove_prefix(8);
    if (rest.starts_with("http://")) rest.remove_prefix(7);
    if (bad || rest.starts_with('/') || low.ends_with("://")) return std::unexpected(not_created(target));
    plan.mode = "url";
    plan.arg = low.starts_with("www.") ? "https://" + target : target;
    return plan;
  }
  if (target.starts_with('/') || target.starts_with('~')) {
    plan.mode = "path";
    std::string path;
    for (char c : target) path += c == '~' ? std::string("/home/velk") : std::string(1, c);
    plan.arg = path;
    return plan;
  }
  plan.mode = "app";
  std::vector<std::string> words;
  std::string first = low;
  for (auto& c : first) c = c == ' ' ? '-' : c;
  words.push_back(first);
  if (auto candidates = app_aliases(target)) {
    for (const auto& c : *candidates) {
      std::string w;
      if (auto at = c.find(" --"); at != std::string::npos) {
        w = c.substr(0, at) + "-" + c.substr(at + 3);
      } else {
        w = std::string(helpers::split_white_space(c).front());
      }
      if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    }
  }
  for (const auto& w : words) plan.arg += (plan.arg.empty() ? "" : " ") + w;
  return plan;
}

std::string shortcut_script(const ShortcutPlan& plan) {
  return fmt::format("MODE={}\nARG={}\n{}", plan.mode, quote(plan.arg), asset("shortcut.sh"));
}

TextOutcome create_shortcut(const DesktopState& desktop, std::string_view argument) {
  if (auto started = ensure_started(desktop); !started) return std::unexpected(started.error());
  auto plan = plan_shortcut(argument);
  if (!plan) return std::unexpected(plan.error());
  const std::string target = trim(strip_chars(trim(argument), {"\"", "'", "`"}));
  emit_action(desktop, action_label("act_open", target));
  emit_gesture(desktop, "save");
  auto run = exec(desktop, shortcut_script(*plan), 30s);
  if (!run) return std::unexpected(run.error());
  for (auto line : helpers::split_lines(run->stdout_text)) {
    if (!line.starts_with("OK ")) continue;
    std::string_view rest = line.substr(3);
    auto tab = rest.find('\t');
    std::string name = trim(rest.substr(0, tab));
    std::string path = tab == std::string_view::npos ? std::string() : trim(rest.substr(tab + 1));
    for (auto at = path.find("/home/velk"); at != std::string::npos; at = path.find("/home/velk", at + 1)) {
      path.replace(at, 10, "~");
    }
    return i18n::fill(tr("Done: the shortcut \"{0}\" is on the desktop ({1}) and marked as trusted – a double click starts "
                         "it. Nothing else is needed: do not open the file in an editor or build it again. To check, a "
                         "screenshot or run_command ls -la ~/Desktop is enough.",
                         "Erledigt: Die Verknüpfung \"{0}\" liegt auf dem Desktop ({1}) und ist als vertrauenswürdig "
                         "markiert – ein Doppelklick startet sie. Nichts weiter nötig: die Datei nicht im Editor öffnen "
                         "und nicht nachbauen. Zum Prüfen reicht ein screenshot oder run_command ls -la ~/Desktop.",
                         "Hecho: el acceso directo «{0}» está en el escritorio ({1}) y marcado como de confianza; un "
                         "doble clic lo inicia. No hace falta nada más: no abras el archivo en un editor ni lo "
                         "vuelvas a crear. Para comprobarlo basta con screenshot o run_command ls -la ~/Desktop."),
                      {name.empty() ? target : name, path});
  }
  if (run->stdout_text.find("NOFILE") != std::string::npos) {
    return std::unexpected(i18n::fill(
        tr("The file {0} does not exist. Create it first with write_file (write_file {0} ::: <content>) or check the "
           "name with run_command ls.",
           "Die Datei {0} gibt es nicht. Lege sie zuerst mit write_file an (write_file {0} ::: <inhalt>) oder prüfe den "
           "Namen mit run_command ls.",
           "El archivo {0} no existe. Créalo primero con write_file (write_file {0} ::: <contenido>) o comprueba el "
           "nombre con run_command ls."),
        {target}));
  }
  if (run->stdout_text.find("NOTFOUND") != std::string::npos) return std::unexpected(no_program(target));
  return std::unexpected(not_created(trim(run->stderr_text)));
}

ProgramLists parse_program_lists(std::string_view output) {
  return {package_line(output, "here: "), package_line(output, "other: ")};
}

std::string program_list_script() { return std::string(asset("program-list.sh")); }

std::string program_record(const DesktopState& desktop) {
  if (desktop.shared->options.program_record) return desktop.shared->options.program_record();
  auto run = sandbox_channel::run("velk", program_list_script(), 120s);
  return run ? run->stdout_text : std::string();
}

ProgramLists installed_programs(const DesktopState& desktop) { return parse_program_lists(program_record(desktop)); }

void link_zorv_apps(const DesktopState&) {
  const std::string script =
      std::string("L=") + kZorvBin + "; J=/home/velk/.local/share/zorvo-launcher/installed.json\n" +
      "mkdir -p \"$L\" && find \"$L\" -maxdepth 1 -type l -delete\n"
      "[ -f \"$J\" ] && command -v jq >/dev/null 2>&1 || exit 0\n"
      "jq -r '.apps // {} | to_entries[] | select(.value.kind == \"AppImage\") | [.key, (.value.version // \"\"), "
      "(.value.path // \"\")] | @tsv' \"$J\" 2>/dev/null | while IFS=\"$(printf '\\t')\" read -r id ver path; do\n"
      "  case \"$id\" in ''|*[!a-z0-9-]*) continue;; esac\n"
      "  [ -x \"$path\" ] || continue\n"
      "  pv=$(dpkg-query -W -f='${Status} ${Version}' \"$id\" 2>/dev/null | awk '/install ok installed/ {print $4}')\n"
      "  if [ -n \"$pv\" ]; then dpkg --compare-versions \"$ver\" gt \"${pv%-*}\" || continue; fi\n"
      "  ln -sfn \"$path\" \"$L/$id\"; ln -sfn \"$path\" \"$L/$id-cli\"\n"
      "done\nexit 0\n";
  auto run = sandbox_channel::run("velk", script, 20s);
  if (!run) util::logf("DESKTOP", "Zorvo-Verknüpfungen: {}", run.error());
}

std::string drop_target_script(std::int32_t x, std::int32_t y) {
  return fmt::format(
      "PX={}; PY={}\n"
      "for w in $(xprop -root _NET_CLIENT_LIST_STACKING 2>/dev/null | sed 's/.*#//; s/,/ /g' | tr ' ' '\\n' | tac); do\n"
      "  xprop -id \"$w\" _NET_WM_STATE 2>/dev/null | grep -q HIDDEN && continue\n"
      "  X=; Y=; WIDTH=; HEIGHT=\n"
      "  eval \"$(xdotool getwindowgeometry --shell \"$w\" 2>/dev/null | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9-]+$')\"\n"
      "  [ -n \"$X\" ] && [ -n \"$WIDTH\" ] || continue\n"
      "  [ $X -le $PX ] && [ $PX -lt $((X + WIDTH)) ] && [ $Y -le $PY ] && [ $PY -lt $((Y + HEIGHT)) ] || continue\n"
      "  xprop -id \"$w\" WM_CLASS 2>/dev/null | grep -q hunar || exit 0\n"
      "  T=$(xdotool getwindowname \"$w\" 2>/dev/null); T=${{T% - *}}\n"
      "  case \"$T\" in\n"
      "    /home/velk|/home/velk/*) [ -d \"$T\" ] && echo \"$T\" ;;\n"
      "    ''|/*) ;;\n"
      "    *) find /home/velk -maxdepth 5 -name '.*' -prune -o -type d -name \"$T\" -print 2>/dev/null | "
      "awk '{{ print length($0) \"\\t\" $0 }}' | sort -n | head -n 1 | cut -f2- ;;\n"
      "  esac\n  exit 0\ndone\n",
      x, y);
}

std::string drop_target(const DesktopState& desktop, std::int32_t x, std::int32_t y, std::string_view fallback) {
  auto run = exec(desktop, drop_target_script(x, y), 10s);
  if (!run) return std::string(fallback);
  auto lines = helpers::split_lines(run->stdout_text);
  const std::string first = lines.empty() ? std::string() : trim(lines.front());
  // A folder of velk's home without "." or ".." parts, else the fallback.
  bool ok = first == "/home/velk" || first.starts_with("/home/velk/");
  for (auto part : helpers::split_on(first, "/")) ok = ok && part != "." && part != "..";
  return ok ? first : std::string(fallback);
}

}  // namespace velk::desktop
