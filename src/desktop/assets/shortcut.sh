# The starter script's body (after MODE= and ARG=): writes or copies a desktop entry on the Desktop
# and marks it trusted only when it starts something the sandbox itself installed.
D="$HOME/Desktop"; mkdir -p "$D"
BUS=
for p in $(pgrep -u "$(id -u)" -x xfdesktop; pgrep -u "$(id -u)" -x xfce4-session); do
  B=$(tr '\0' '\n' </proc/$p/environ 2>/dev/null | sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p' | head -n 1)
  [ -n "$B" ] && { BUS="$B"; break; }
done
DIRS="$HOME/.local/share/applications /usr/local/share/applications /usr/share/applications /var/lib/flatpak/exports/share/applications /var/lib/snapd/desktop/applications"
mark() { chmod 755 "$1"; [ -n "$BUS" ] && DBUS_SESSION_BUS_ADDRESS="$BUS" gio set -t string "$1" metadata::xfce-exe-checksum "$(sha256sum "$1" | cut -d' ' -f1)" 2>/dev/null; }
plain() { chmod 644 "$1"; }
# A file the sandbox installed: owned by root and outside the user's home.
system_file() { case "$1" in "$HOME"/*) return 1;; esac; [ "$(stat -L -c %u "$1" 2>/dev/null)" = 0 ]; }
name_of() { sed -n 's/^Name=//p' "$1" | head -n 1; }
find_app() {
  for d in $DIRS; do [ -f "$d/$1.desktop" ] && { echo "$d/$1.desktop"; return; }; done
  for pass in exact partial; do
    for d in $DIRS; do
      [ -d "$d" ] || continue
      for f in "$d"/*.desktop; do
        [ -f "$f" ] || continue
        grep -qx 'NoDisplay=true' "$f" && continue
        n=$(name_of "$f" | tr A-Z a-z)
        if [ $pass = exact ]; then
          e=$(sed -n 's/^Exec=//p' "$f" | head -n 1 | awk '{print $1}'); e=${e##*/}
          b=${f##*/}; b=${b%.desktop}; b=$(printf '%s' "$b" | tr A-Z a-z); b=${b##*.}
          { [ "$n" = "$1" ] || [ "$e" = "$1" ] || [ "$b" = "$1" ]; } && { echo "$f"; return; }
        else
          case "$n" in *"$1"*) echo "$f"; return;; esac
        fi
      done
    done
  done
}
case "$MODE" in
url)
  H=$(printf '%s' "$ARG" | sed -E 's#^[a-z]+://##; s#/.*$##; s#^www\.##')
  T="$D/$H.desktop"
  printf '[Desktop Entry]\nVersion=1.0\nType=Link\nName=%s\nURL=%s\nIcon=web-browser\n' "$H" "$ARG" > "$T"
  mark "$T"; printf 'OK %s\t%s\n' "$H" "$T" ;;
path)
  if [ ! -e "$ARG" ]; then echo NOFILE
  else
    case "$ARG" in
    *.desktop)
      T="$D/${ARG##*/}"
      [ "$ARG" -ef "$T" ] || cp -f "$ARG" "$T"
      # A starter file from anywhere else (a download) is placed but not trusted.
      if system_file "$ARG"; then mark "$T"; else plain "$T"; fi
      printf 'OK %s\t%s\n' "$(name_of "$T")" "$T" ;;
    *)
      T="$D/${ARG##*/}"; ln -sfn "$ARG" "$T"; printf 'OK %s\t%s\n' "${ARG##*/}" "$T" ;;
    esac
  fi ;;
app)
  done=
  for w in $ARG; do
    f=$(find_app "$w")
    if [ -n "$f" ]; then
      T="$D/${f##*/}"; cp -f "$f" "$T"
      if system_file "$f"; then mark "$T"; else plain "$T"; fi
      printf 'OK %s\t%s\n' "$(name_of "$T")" "$T"; done=1; break
    fi
    c=$(command -v "$w" 2>/dev/null)
    if [ -n "$c" ]; then
      N=$(printf '%s' "$w" | cut -c1 | tr a-z A-Z)$(printf '%s' "$w" | cut -c2-)
      T="$D/$w.desktop"
      printf '[Desktop Entry]\nVersion=1.0\nType=Application\nName=%s\nExec=%s\nIcon=%s\nTerminal=false\n' "$N" "$w" "$w" > "$T"
      if system_file "$c"; then mark "$T"; else plain "$T"; fi
      printf 'OK %s\t%s\n' "$N" "$T"; done=1; break
    fi
  done
  [ -z "$done" ] && echo NOTFOUND ;;
esac
[ -n "$BUS" ] && (DBUS_SESSION_BUS_ADDRESS="$BUS" xfdesktop --reload >/dev/null 2>&1 &)
exit 0
