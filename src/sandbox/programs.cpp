/*
 * Builds three bash scripts that carry the programs of one sandbox over to another; the functions
 * here only return text and run nothing. The first script, run as velk, writes the list into
 * velk's home. The second, run as root, copies that list to /var/lib/velk, and the third installs
 * what the list names and that copy confirms. All three derive their paths from the same name
 * argument, so each call needs the same name. The recording has to follow the listing, or new
 * entries are skipped at the re-install.
 */
#include "sandbox/programs.hpp"

#include <fmt/format.h>

#include "sandbox_channel/channel.hpp"
#include "sandbox_os/sandbox_os.hpp"

namespace velk::sandbox {
namespace {

// One package name per line, used as whole-line fixed patterns that are taken out of the manually
// installed packages. When the file does not exist, every manually installed package counts as the
// user's.
constexpr const char* kImageList = "/var/lib/velk/image-packages";
// An extended regular expression matched against one suite at a time with grep -x, so
// "noble-updates" fits but a longer name that merely begins with "noble" does not. A single
// matching suite is enough for a package to go on the apt: line.
constexpr const char* kOwnSources = "noble|noble-updates|noble-security|noble-backports|zena|nodistro";

// One line per starter file of the desktop and the application menu.
constexpr const char* kStarterLoop = R"SH(for d in /home/velk/Desktop /home/velk/.local/share/applications; do
  [ -d "$d" ] && [ ! -L "$d" ] || continue
  for s in "$d"/*.desktop; do
    [ -f "$s" ] && [ ! -L "$s" ] || continue
    [ "$(stat -c %s -- "$s")" -le 16384 ] || continue
    grep -qx 'X-VELK-Missing=true' "$s" && continue
    prog=""
    for w in $(grep -m1 '^Exec=' "$s" | cut -d= -f2-); do
      case "$w" in env|*=*) continue;; esac
      prog=$(printf '%s' "$w" | tr -d "\"'"); break
    done
    pkg=""
    if [ -n "$prog" ]; then
      p=$(command -v -- "$prog" 2>/dev/null) && p=$(readlink -f -- "$p") && pkg=$(dpkg -S "$p" 2>/dev/null | head -n1 | cut -d: -f1)
    fi
    printf 'launcher: %s\t%s\t%s\n' "${s#/home/velk/}" "$pkg" "$(base64 -w0 < "$s")"
  done
done)SH";

}  // namespace

// Sorts each package by its line in "apt list". "jq/noble,now 1.7 amd64 [installed]" has the suite
// noble and goes to apt:, while "tool/stable 1.0 amd64 [installed]" and "tool/now 1.0 amd64
// [installed,local]" match no listed suite and go to here:, which the re-install never reads. The
// sorting runs only if the bash line shows a suite; otherwise the pattern file stays empty and all
// manual packages stay on apt:.
std::string program_list_script(std::string_view name) {
  // Quotes the whole path, so the script can assign it to f as one word whatever the name
  // contains.
  const std::string f = sandbox_channel::shell_quote(std::string("/home/velk/") + std::string(name));
  // The script is a format string: its own braces are doubled and {0} to {3} are filled in. The
  // starter loop arrives as an argument, which is not parsed again, so its braces stay single. The
  // list is built in a temporary file beside the target and moved over it only when the content
  // differs, so an unchanged list is not touched.
  return fmt::format(R"SH(#!/bin/bash
f={0}; t="$f.tmp"
manual=$(apt-mark showmanual 2>/dev/null | sort -u)
if [ -f {1} ]; then manual=$(printf '%s\n' "$manual" | grep -vxFf {1}); fi
: > "$t.h"
inst=$(apt list --installed 2>/dev/null)
if printf '%s\n' "$inst" | grep -qE '^bash/[a-z-]+,'; then
  printf '%s\n' "$inst" | while IFS= read -r line; do
    case "$line" in */*) ;; *) continue;; esac
    pkg=${{line%%/*}}; rest=${{line#*/}}; suites=${{rest%% *}}
    own=0
    for s in $(printf '%s' "$suites" | tr ',' ' '); do
      if printf '%s\n' "$s" | grep -qxE '{2}'; then own=1; fi
    done
    if [ $own -eq 0 ] && {{ printf '%s\n' "$line" | grep -q ',local\]' || [ "$suites" != now ]; }}; then
      echo "$pkg" >> "$t.h"
    fi
  done
  sed -i -E '/^[a-z]+zorv$/d' "$t.h"
fi
here=$(printf '%s\n' "$manual" | grep -xFf "$t.h" | tr '\n' ' ')
flat=""; command -v flatpak >/dev/null 2>&1 && flat=$(flatpak list --app --columns=application 2>/dev/null | tr '\n' ' ')
{{
  echo "# Programme für das andere Gerät. VELK gleicht sie selbst ab."
  printf 'apt: '; printf '%s\n' "$manual" | grep -vxFf "$t.h" | grep -v '^$' | tr '\n' ' '; echo
  printf 'npm: '; command -v npm >/dev/null 2>&1 && npm ls -g --depth=0 --json 2>/dev/null | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{{try{{const j=JSON.parse(s).dependencies||{{}};process.stdout.write(Object.keys(j).filter(n=>n!=="npm"&&n!=="corepack").map(n=>n+"@"+j[n].version).join(" "))}}catch(e){{}}}})' 2>/dev/null; echo
  printf 'pip: '; for d in /usr/local/lib/python3*/dist-packages; do [ -d "$d" ] && python3 -I -m pip list --format=freeze --path "$d" 2>/dev/null | tr '\n' ' '; done; echo
  echo "here: $here$flat"
{3}
}} > "$t"
if ! cmp -s "$t" "$f"; then mv -f "$t" "$f"; fi
rm -f "$t" "$t.h"
)SH",
                     f, kImageList, kOwnSources, kStarterLoop);
}

// Writes to "<name>.recorded.new" first and renames it only after the read succeeded, so a failed
// read keeps the previous copy. A missing list or a link in its place also leaves that copy as it
// was. The umask makes the copy readable by root alone.
std::string record_list_script(std::string_view name) {
  const std::string f = sandbox_channel::shell_quote(std::string("/home/velk/") + std::string(name));
  const std::string r = sandbox_channel::shell_quote(std::string("/var/lib/velk/") + std::string(name) + ".recorded");
  // The list is read as the sandbox user: a link a task put in its place shows root nothing more.
  return fmt::format(
      "{2}f={0}; r={1}; mkdir -p /var/lib/velk\n"
      "if [ -f \"$f\" ] && [ ! -L \"$f\" ]; then (umask 077; velk_as_user /bin/cat -- \"$f\" > \"$r.new\") && "
      "mv -f \"$r.new\" \"$r\"; fi\n",
      f, r, sandbox_os::as_user_function());
}

std::string reinstall_script(std::string_view name) {
  const std::string base(name);
  const std::string f = sandbox_channel::shell_quote("/home/velk/" + base);
  // Holds the checksum of the last list that went through without a failed install; a changed list
  // no longer matches it and is worked through again.
  const std::string stamp = sandbox_channel::shell_quote("/var/lib/velk/" + base + ".done");
  const std::string rec = sandbox_channel::shell_quote("/var/lib/velk/" + base + ".recorded");
  // After the copy the script points f at this file, so the checksum, the checks and the installs
  // all see the same bytes even if velk rewrites the list meanwhile.
  const std::string copy = sandbox_channel::shell_quote("/var/lib/velk/" + base + ".read");
  // Root works on its own copy of the list, read as the sandbox user once.
  return std::string(sandbox_os::as_user_function()) + fmt::format(R"SH(f={0}; stamp={1}; rec={2}
[ -f "$f" ] && [ ! -L "$f" ] || exit 0
mkdir -p /var/lib/velk
(umask 077; velk_as_user /bin/cat -- "$f" > {3}) || exit 0
f={3}
sum=$(sha256sum < "$f" | cut -d' ' -f1)
[ "$(cat "$stamp" 2>/dev/null)" = "$sum" ] && exit 0
# Root installs only what its own copy of the list confirms.
recorded() {{ [ -f "$rec" ] && [ ! -L "$rec" ] && grep -m1 "^$1: " "$rec" | cut -d' ' -f2- | tr ' ' '\n' | grep -qxF -- "$2"; }}
field() {{ grep -m1 "^$1: " "$f" | cut -d' ' -f2-; }}
fail=0
AG="flock -o -w 1800 /var/lib/velk/apt.lock apt-get"
LOCK="-o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"
apt_ok() {{ printf '%s' "$1" | grep -qE '^[A-Za-z0-9+_.:=~-]+$' && case "$1" in -*|.*) false;; *) true;; esac; }}
npm_ok() {{
  case "$1" in -*|.*|*..*) return 1;; esac
  printf '%s' "$1" | grep -qE '^[A-Za-z0-9@/._-]+$' || return 1
  case "$1" in
    @*/*/*) return 1;;
    @*/*) return 0;;
    @*) return 1;;
    */*) return 1;;
  esac
  return 0
}}
pip_ok() {{ printf '%s' "$1" | grep -qE '^[A-Za-z0-9._=-]+$' && case "$1" in -*|.*) false;; *) true;; esac; }}
missing=""
for p in $(field apt); do
  apt_ok "$p" || continue
  if ! recorded apt "$p"; then echo "apt: $p skipped (not recorded)"; continue; fi
  dpkg-query -W -f='${{Status}}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "apt:$missing"
  flock -o -w 1800 /var/lib/velk/apt.lock dpkg --configure -a --force-confdef --force-confold >/dev/null 2>&1
  $AG update -qq $LOCK >/dev/null 2>&1
  if ! $AG install -y -qq --no-install-recommends $LOCK $missing >/dev/null 2>&1; then
    for p in $missing; do
      $AG install -y -qq --no-install-recommends $LOCK "$p" >/dev/null 2>&1 || {{ echo "apt: $p fehlgeschlagen"; fail=1; }}
    done
  fi
fi
if command -v npm >/dev/null 2>&1; then
  root=$(npm root -g 2>/dev/null)
  for p in $(field npm); do
    npm_ok "$p" || continue
    if ! recorded npm "$p"; then echo "npm: $p skipped (not recorded)"; continue; fi
    n=${{p%@*}}; [ -n "$n" ] || n=$p
    [ -d "$root/$n" ] && continue
    echo "npm: $p"
    npm install -g --ignore-scripts -- "$p" >/dev/null 2>&1 || {{ echo "npm: $p fehlgeschlagen"; fail=1; }}
  done
fi
if python3 -I -m pip --version >/dev/null 2>&1; then
  pips=""
  for p in $(field pip); do
    pip_ok "$p" || continue
    if ! recorded pip "$p"; then echo "pip: $p skipped (not recorded)"; continue; fi
    pips="$pips $p"
  done
  if [ -n "$pips" ]; then
    echo "pip:$pips"
    python3 -I -m pip install -q --break-system-packages --only-binary=:all: $pips >/dev/null 2>&1 || {{ echo "pip: fehlgeschlagen"; fail=1; }}
  fi
fi
[ $fail -eq 0 ] && echo "$sum" > "$stamp"
exit 0
)SH",
                     f, stamp, rec, copy);
}

}  // namespace velk::sandbox
