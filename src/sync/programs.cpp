/*
 * Builds the shell and Python scripts that carry installed programs between devices and runs them
 * inside the sandbox through sandbox_channel::run. One path writes this sandbox's list: package
 * names for apt, npm and pip, names that stay here, and desktop files as base64. The other path
 * works on the list that came from the cloud: root installs the packages first, then the sandbox
 * user writes the starters, because a starter is judged by whether its program is present by then.
 * The scripts share one text format, so a changed line prefix or field order in
 * program_list_script has to change in package_script and starter_installer too.
 */
#include "sync/programs.hpp"

#include <mutex>

#include "sandbox_channel/channel.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "util/log.hpp"

namespace velk::sync {
namespace {

// Blank or empty text returns early, because substr would throw on a start of npos. Otherwise the
// length runs from the first to the last character that is not blank: for "\n ab \n" first is 2,
// the last is 3, and 3 - 2 + 1 keeps "ab".
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

// The mutex is a local static, so it is built on the first call and shared by every later one.
// install_cloud_programs takes it to keep a second install out of the same process.
std::mutex& install_gate() {
  static std::mutex gate;
  return gate;
}

}  // namespace

// Manually installed packages, less those named in /var/lib/velk/image-packages, are split by the
// names in $t.h: matches go to the here line, the rest to the apt line. $t.h gets packages from
// outside the standard suites: bash/noble,now counts as standard, while tool/stable,now and a
// tool/now marked [installed,local] do not. The split needs bash itself to show a suite and a
// comma, since without package indexes everything would read as local; $t.h then stays empty and
// all names go to apt.
std::string program_list_script() {
  // Starters must be regular files of at most 16384 bytes. Links are passed over, and so are
  // placeholders marked X-VELK-Missing, so a device does not send on what starter_installer made
  // up. The owner comes from the first Exec word that is neither env nor an assignment: env A=1
  // "sh" -c true gives sh, whose resolved path goes to dpkg -S. An unknown owner leaves its field
  // empty but keeps both tabs, as the reader wants exactly three fields. The result replaces the
  // list only when the content differs, so an unchanged list keeps its timestamp.
  return R"SH(f=/home/velk/.velk-packages; t="$f.tmp"
manual=$(apt-mark showmanual 2>/dev/null)
if [ -f /var/lib/velk/image-packages ]; then manual=$(printf '%s\n' "$manual" | grep -vxF -f /var/lib/velk/image-packages 2>/dev/null); fi
: > "$t.h"
inst=$(apt list --installed 2>/dev/null)
if printf '%s\n' "$inst" | grep -q '^bash/[^ ]*,'; then
  printf '%s\n' "$inst" | awk -F'[/ ]' 'NF >= 3 && $1 != "" {
    n = $1; s = $2; std = 0; k = split(s, a, ",")
    for (i = 1; i <= k; i++) if (a[i] ~ /^(noble|noble-updates|noble-security|noble-backports|zena|nodistro)$/) std = 1
    if (n ~ /^(zorvo-launcher|[a-z]+zorv)$/) next
    loc = ($0 ~ /\[[^]]*local[^]]*\]/)
    if (!std && (loc || s != "now")) print n
  }' > "$t.h" 2>/dev/null
fi
here=$(printf '%s\n' "$manual" | grep -xF -f "$t.h" 2>/dev/null)
flat=""
if command -v flatpak >/dev/null 2>&1; then flat=$(flatpak list --app --columns=application 2>/dev/null); fi
{
  echo "# Programme für das andere Gerät. VELK gleicht sie selbst ab."
  printf 'apt: '; printf '%s\n' "$manual" | grep -vxF -f "$t.h" 2>/dev/null | grep -v '^$' | while read -r p; do printf '%s ' "$p"; done; echo
  printf 'npm: '
  if command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1; then
    npm ls -g --depth=0 --json 2>/dev/null | node -e 'let d="";process.stdin.on("data",c=>d+=c).on("end",()=>{try{const o=JSON.parse(d).dependencies||{};process.stdout.write(Object.keys(o).filter(n=>n!=="npm"&&n!=="corepack").map(n=>n+"@"+(o[n].version||"")).join(" "))}catch(e){}})' 2>/dev/null
  fi
  echo
  printf 'pip: '
  for d in /usr/local/lib/python3*/dist-packages; do
    [ -d "$d" ] && python3 -I -m pip list --format=freeze --path "$d" 2>/dev/null
  done | grep -v '^$' | while read -r p; do printf '%s ' "$p"; done; echo
  printf 'here: '; { printf '%s\n' "$here"; printf '%s\n' "$flat"; } | grep -v '^$' | while read -r p; do printf '%s ' "$p"; done; echo
  for D in Desktop .local/share/applications; do
    [ -d "/home/velk/$D" ] && [ ! -L "/home/velk/$D" ] || continue
    for F in "/home/velk/$D"/*.desktop; do
      [ -f "$F" ] && [ ! -L "$F" ] || continue
      [ "$(stat -c %s "$F" 2>/dev/null)" -le 16384 ] 2>/dev/null || continue
      grep -q '^X-VELK-Missing=true' "$F" 2>/dev/null && continue
      cmd=""
      for w in $(sed -n 's/^Exec=//p' "$F" | head -n 1); do
        w=$(printf '%s' "$w" | tr -d '"')
        case "$w" in env|*=*) continue ;; esac
        cmd=$w; break
      done
      pkg=""
      if [ -n "$cmd" ] && p=$(command -v -- "$cmd" 2>/dev/null); then
        r=$(readlink -f -- "$p" 2>/dev/null)
        pkg=$(dpkg -S "$r" 2>/dev/null | head -n 1 | cut -d: -f1 | cut -d, -f1)
      fi
      printf 'launcher: %s\t%s\t%s\n' "${F#/home/velk/}" "$pkg" "$(base64 -w0 "$F")"
    done
  done
} > "$t" 2>/dev/null
if ! cmp -s "$t" "$f"; then mv -f "$t" "$f"; fi
rm -f "$t" "$t.h"
)SH";
}

// The script prints what it installs and what fails, then exits 0, so failures show in its text
// and not in its code. A list's checksum is stored only when nothing failed: the same list then
// exits early, while a failed one is tried again on the next call. The name filters refuse a
// leading dash, which a tool would read as an option, and npm names must be name or @scope/name
// with an optional version, so @a/b/c is dropped. apt takes all missing names together, then
// singly if that fails, so one unknown name does not hold back the rest.
std::string package_script() {
  // Root works on its own copy of the list, read as the sandbox user once: a link a task put in
  // its place shows root nothing more than that user could read.
  return std::string(sandbox_os::as_user_function()) + R"SH(f=/home/velk/.velk-packages-cloud
[ -f "$f" ] && [ ! -L "$f" ] || exit 0
mkdir -p /var/lib/velk
(umask 077; velk_as_user /bin/cat -- "$f" > /var/lib/velk/.velk-packages-cloud.read) || exit 0
f=/var/lib/velk/.velk-packages-cloud.read
sum=$(sha256sum "$f" | cut -d' ' -f1)
[ "$(cat /var/lib/velk/.velk-packages-cloud.done 2>/dev/null)" = "$sum" ] && exit 0
fail=0
names() { sed -n "s/^$1: //p" "$f" | head -n 1 | tr ' ' '\n' | grep -v '^$'; }
apt=$(names apt | grep -E '^[A-Za-z0-9+_:=~][A-Za-z0-9+._:=~-]*$')
npm=$(names npm | grep -E '^[A-Za-z0-9@/_][A-Za-z0-9@/._-]*$' | grep -v '\.\.' | grep -E '^(@[^/@]+/[^/@]+(@[^/@]+)?|[^/@]+(@[^/@]+)?)$')
pip=$(names pip | grep -E '^[A-Za-z0-9_=][A-Za-z0-9._=-]*$')
missing=""
for p in $apt; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "apt:$missing"
  L="flock -o -w 1800 /var/lib/velk/apt.lock"
  O="-o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"
  $L dpkg --configure -a --force-confdef --force-confold >/dev/null 2>&1
  $L apt-get $O update -qq >/dev/null 2>&1
  if ! $L apt-get $O install -y -qq --no-install-recommends $missing >/dev/null 2>&1; then
    for p in $missing; do
      $L apt-get $O install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 || { echo "apt: $p fehlgeschlagen"; fail=1; }
    done
  fi
fi
if command -v npm >/dev/null 2>&1 && [ -n "$npm" ]; then
  root=$(npm root -g 2>/dev/null)
  for e in $npm; do
    case "$e" in @*@*|[!@]*@*) name=${e%@*} ;; *) name=$e ;; esac
    [ -n "$root" ] && [ -d "$root/$name" ] && continue
    echo "npm: $e"
    npm install -g --ignore-scripts "$e" >/dev/null 2>&1 || { echo "npm: $e fehlgeschlagen"; fail=1; }
  done
fi
if [ -n "$pip" ] && python3 -I -m pip --version >/dev/null 2>&1; then
  echo "pip:" $pip
  python3 -I -m pip install -q --break-system-packages --only-binary=:all: $pip >/dev/null 2>&1 || { echo "pip: fehlgeschlagen"; fail=1; }
fi
[ "$fail" = 0 ] && echo "$sum" > /var/lib/velk/.velk-packages-cloud.done
exit 0
)SH";
}

// An entry is written unchanged if its command is on PATH and, where the line names a package,
// dpkg reports that package installed. Otherwise a placeholder takes its path, and its Exec runs
// the notice program with the cleaned name and package. Paths must lie under Desktop/ or
// .local/share/applications/, end in .desktop, hold no ".." and have at most three slashes. New
// text goes to a .velk-part file that is renamed over the target, so a reader finds the old or the
// new content, not half of it.
std::string starter_installer() {
  // The raw string keeps backslashes, so \\n in NOTICE_PROGRAM becomes \n when Python reads the
  // triple-quoted text, and a line break once the notice runs. Starters are written before
  // mimeapps.list is filtered, because the filter drops defaults whose desktop file is in none of
  // the listed folders. With a.desktop present and b.desktop absent,
  // text/html=a.desktop;b.desktop; becomes text/html=a.desktop; and a key left without values
  // loses its line. The written count includes starters that already had the right text, since
  // write returns True for them.
  return R"PY(import base64, binascii, os, re, shutil, subprocess, sys
HOME = os.environ.get("VELK_HOME") or "/home/velk"
LIST = sys.argv[1] if len(sys.argv) > 1 else HOME + "/.velk-packages-cloud"
NOTICE = HOME + "/.local/bin/velk-missing"
if not os.path.isfile(LIST) or os.path.islink(LIST):
    sys.exit(0)
def clean(text):
    kept = "".join(c for c in text if c.isalnum() or c in "_ .+()-").strip()
    return kept[:80]
def first_command(entry):
    for line in entry.splitlines():
        if line.startswith("Exec="):
            for word in line[5:].split():
                word = word.replace('"', "")
                if word == "env" or "=" in word:
                    continue
                return word
            return ""
    return ""
def installed(package):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True, timeout=30)
        return out.returncode == 0 and "ok installed" in out.stdout
    except Exception:
        return False
def present(entry, package):
    command = first_command(entry)
    if not command or shutil.which(command) is None:
        return False
    return installed(package) if package else True
def inside(path):
    home = os.path.realpath(HOME)
    folder = os.path.realpath(os.path.dirname(path))
    return folder == home or folder.startswith(home + os.sep)
def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.islink(path) or not inside(path):
        return False
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return True
    except OSError:
        pass
    part = path + ".velk-part"
    with open(part, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.chmod(part, 0o755)
    # A starter from another device is not marked trusted: the desktop asks before its first run.
    os.replace(part, path)
    return True
def placeholder(entry, rel, package):
    name = ""
    icon = ""
    for line in entry.splitlines():
        if line.startswith("Name=") and not name:
            name = line[5:]
        if line.startswith("Icon=") and not icon:
            icon = line[5:]
    if not name:
        name = os.path.basename(rel)[:-len(".desktop")]
    name = clean(name) or "?"
    icon = clean(icon) or "dialog-information"
    pkg = clean(package) if package else "-"
    return ("[Desktop Entry]\nType=Application\nName=%s\nIcon=%s\nExec=%s \"%s\" %s\nTerminal=false\nX-VELK-Missing=true\n"
            % (name, icon, NOTICE, name, pkg or "-"))
NOTICE_PROGRAM = '''#!/usr/bin/python3 -I
import os, subprocess, sys
T = {
 "de": ("{n} wird hier noch eingerichtet oder ließ sich nicht installieren (Paket {p}). VELK versucht es beim nächsten Abgleich wieder.", "{n} gibt es nur auf deinem anderen Gerät – es kommt aus keiner Paketquelle (z. B. eigene .deb oder AppImage). Bitte VELK im Chat, es hier zu installieren."),
 "en": ("{n} is still being set up here or could not be installed (package {p}). VELK tries again at the next sync.", "{n} is only on your other device – it comes from no package source (e.g. its own .deb or an AppImage). Ask VELK in the chat to install it here."),
 "es": ("{n} aún se está configurando aquí o no se pudo instalar (paquete {p}). VELK lo intentará en la próxima sincronización.", "{n} solo está en tu otro dispositivo: no viene de ningún repositorio (p. ej. un .deb propio o un AppImage). Pide a VELK en el chat que lo instale aquí."),
 "fr": ("{n} est encore en cours d’installation ici ou n’a pas pu être installé (paquet {p}). VELK réessaie à la prochaine synchronisation.", "{n} n’existe que sur ton autre appareil : il ne vient d’aucun dépôt (p. ex. un .deb ou un AppImage). Demande à VELK dans le chat de l’installer ici."),
 "it": ("{n} è ancora in configurazione qui o non è stato possibile installarlo (pacchetto {p}). VELK riprova alla prossima sincronizzazione.", "{n} c’è solo sull’altro dispositivo: non viene da nessun repository (ad es. un .deb proprio o un AppImage). Chiedi a VELK nella chat di installarlo qui."),
 "zh": ("{n} 仍在此处配置中或无法安装（软件包 {p}）。VELK 会在下次同步时重试。", "{n} 只在你的另一台设备上——它不来自任何软件源（例如自己的 .deb 或 AppImage）。请在聊天中让 VELK 在这里安装它。"),
}
name = sys.argv[1] if len(sys.argv) > 1 else "?"
package = sys.argv[2] if len(sys.argv) > 2 else "-"
texts = T.get((os.environ.get("LANG") or "en")[:2], T["en"])
message = (texts[1] if package == "-" else texts[0]).format(n=name, p=package)
try:
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        raise RuntimeError("no display")
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gtk
    d = Gtk.MessageDialog(message_type=Gtk.MessageType.INFO, buttons=Gtk.ButtonsType.OK, text=name)
    d.set_title("VELK")
    d.format_secondary_text(message)
    d.run()
except Exception:
    try:
        subprocess.run(["xmessage", "-center", name + "\\n\\n" + message], check=True)
    except Exception:
        sys.stderr.write(name + ": " + message + "\\n")
'''
PATH_OK = re.compile(r"^[A-Za-z0-9._/ +@-]+$")
written = missing = dropped = 0
needs_notice = False
with open(LIST, encoding="utf-8", errors="replace") as f:
    lines = f.read().splitlines()
for line in lines:
    if not line.startswith("launcher: "):
        continue
    fields = line[len("launcher: "):].split("\t")
    if len(fields) != 3:
        continue
    rel, package, data = fields
    if (not rel.endswith(".desktop") or ".." in rel or rel.count("/") > 3 or not PATH_OK.match(rel)
            or not (rel.startswith("Desktop/") or rel.startswith(".local/share/applications/"))):
        continue
    try:
        entry = base64.b64decode(data, validate=True).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError, ValueError):
        continue
    if len(entry) > 16384 or "[Desktop Entry]" not in entry:
        continue
    path = os.path.join(HOME, rel)
    if present(entry, package):
        text = entry
    else:
        text = placeholder(entry, rel, package)
        missing += 1
        needs_notice = True
    if write(path, text):
        written += 1
if needs_notice:
    write(NOTICE, NOTICE_PROGRAM)
mimeapps = HOME + "/.config/mimeapps.list"
if os.path.isfile(mimeapps) and not os.path.islink(mimeapps):
    known = set()
    for folder in (HOME + "/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications",
                   "/var/lib/flatpak/exports/share/applications", HOME + "/.local/share/flatpak/exports/share/applications"):
        try:
            known.update(n for n in os.listdir(folder) if n.endswith(".desktop"))
        except OSError:
            pass
    out = []
    changed = False
    with open(mimeapps, encoding="utf-8", errors="replace") as f:
        for line in f.read().splitlines():
            if "=" in line and not line.startswith("[") and not line.startswith("#"):
                key, values = line.split("=", 1)
                have = [v for v in values.split(";") if v]
                keep = [v for v in have if v in known]
                if len(keep) != len(have):
                    changed = True
                    dropped += len(have) - len(keep)
                    if not keep:
                        continue
                    line = key + "=" + "".join(v + ";" for v in keep)
            out.append(line)
    if changed:
        part = mimeapps + ".velk-part"
        with open(part, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in out))
        os.replace(part, mimeapps)
print("launchers: %d written, %d missing here, %d defaults dropped" % (written, missing, dropped))
)PY";
}

// The program arrives on standard input, which leaves the list's path as sys.argv[1]. The quotes
// around the heredoc word keep the shell from expanding $ or backslashes in the Python text. The
// closing word must stand alone on its line, so starter_installer has to end in a newline and hold
// no line that is just VELK_LAUNCHERS.
std::string starter_command() {
  return "python3 -I - /home/velk/.velk-packages-cloud <<'VELK_LAUNCHERS'\n" + starter_installer() + "VELK_LAUNCHERS\n";
}

// Logs a run that gave no result; the script's own exit code is not looked at.
void list_local_programs(const ProgramLimits& limits) {
  auto out = sandbox_channel::run("velk", program_list_script(), limits.list);
  if (!out) util::logf("CLOUD", "Paketliste: {}", out.error());
}

void install_cloud_programs(const ProgramLimits& limits) {
  // A second caller leaves here rather than waiting, as the package step may take up to an hour by
  // default. The lock is held through the starter step too, so two calls in this process do not
  // write the same .velk-part file at once.
  std::unique_lock gate(install_gate(), std::try_to_lock);
  if (!gate) return;
  auto packages = sandbox_channel::run("root", package_script(), limits.packages);
  if (!packages) {
    util::logf("CLOUD", "Programme aus der Cloud: {}", packages.error());
  } else if (auto text = trim(packages->stdout_text); !text.empty()) {
    std::string joined;
    // Puts the script's lines on one log line: "apt: jq\nnpm: x" finds the break at 7, goes on at
    // 8 and gives "apt: jq · npm: x". The loop ends through the break once no newline is left.
    for (std::size_t at = 0; at <= text.size();) {
      const auto nl = text.find('\n', at);
      if (!joined.empty()) joined += " · ";
      joined += text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    util::logf("CLOUD", "Programme aus der Cloud: {}", joined);
  }
  // Runs even when the package step failed or timed out; programs that did not arrive then get
  // placeholders, which a later call replaces once they are present.
  auto starters = sandbox_channel::run("velk", starter_command(), limits.starters);
  // Here the exit code does count: a Python error ends with a code other than 0 and its message is
  // on stderr. The summary the program prints on success is not logged.
  if (!starters) util::logf("CLOUD", "Starter: {}", starters.error());
  else if (starters->code != 0) util::logf("CLOUD", "Starter: {}", trim(starters->stderr_text));
}

}  // namespace velk::sync
