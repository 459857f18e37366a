LOG=/var/log/velk-tools.log
echo "=== install windows $(date -u +%FT%TZ)" >>$LOG
fail() { echo "--- $LOG ---" >&2; tail -n 25 $LOG >&2; exit 1; }
( set -e

) >>$LOG 2>&1
[ $? -eq 0 ] || fail
export DEBIAN_FRONTEND=noninteractive
mkdir -p /var/lib/velk; AG='flock -o -w 1800 /var/lib/velk/apt.lock apt-get'
APT_OPTS='-y -q --no-install-recommends -o Dpkg::Options::=--force-confold -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3'
STAMP=/var/lib/apt/velk-lists-stamp
if [ -z "$(find $STAMP -mmin -360 2>/dev/null)" ]; then
$AG update -q -o DPkg::Lock::Timeout=600 >>$LOG 2>&1 || { tail -n 15 $LOG >&2; exit 100; }
touch $STAMP
fi
$AG install $APT_OPTS -o APT::Status-Fd=3 'wine' 'wine64' 3>&1 >>$LOG 2>&1 || fail
( set -e
PYV=3.12.10
PY=/home/velk/.wine/drive_c/Python312/python.exe
AS_VELK() { runuser -u velk -- env -u DISPLAY -u WAYLAND_DISPLAY HOME=/home/velk WINEPREFIX=/home/velk/.wine WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' "$@"; }
if [ ! -f "$PY" ]; then
  AS_VELK wineboot -i
  # The installers wait in a fresh folder of root's (a name in /tmp may be a task's link), which
  # the sandbox user may read but not change after the check.
  D=$(mktemp -d) || exit 1
  chmod 755 "$D"
  for pkg in core:0000000000000000000000000000000000000000000000000000000000000000 \
             exe:0000000000000000000000000000000000000000000000000000000000000000 \
             lib:0000000000000000000000000000000000000000000000000000000000000000 \
             tcltk:0000000000000000000000000000000000000000000000000000000000000000; do
    name=${pkg%%:*}; sum=${pkg#*:}
    curl -fsSL --retry 3 -o "$D/$name.msi" "https://www.python.org/ftp/python/$PYV/amd64/$name.msi"
    echo "$sum  $D/$name.msi" | sha256sum -c - >/dev/null || { rm -rf "$D"; echo "Windows Python: checksum mismatch ($name.msi)"; exit 1; }
    chmod 644 "$D/$name.msi"
    AS_VELK wine msiexec /i "Z:$(printf '%s' "$D/$name.msi" | tr / '\\')" /qn TARGETDIR='C:\Python312' ALLUSERS=0
    rm -f "$D/$name.msi"
  done
  rm -rf "$D"
  AS_VELK wineserver -w || true
fi
[ -f "$PY" ] || { echo 'Windows Python was not installed'; exit 1; }
cat > /usr/local/bin/winpython <<'EOF'
#!/bin/bash
# Windows Python (Wine) of VELK's "Build Windows programs" bundle.
# Under Wine it cannot start without stdin nor write to a plain file, so it
# always gets stdin (/dev/null if there is none) and pipes for its output;
# the exit code is kept.
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine}" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
{ true <&0; } 2>/dev/null || exec </dev/null
set -o pipefail
wine "$WINEPREFIX/drive_c/Python312/python.exe" "$@" 2> >(cat >&2) | cat
EOF
printf '#!/bin/sh\nexec winpython -m pip "$@"\n' > /usr/local/bin/winpip
printf '#!/bin/sh\nexec winpython -m PyInstaller "$@"\n' > /usr/local/bin/pyinstaller-win
chmod 755 /usr/local/bin/winpython /usr/local/bin/winpip /usr/local/bin/pyinstaller-win
AS_VELK winpython -m ensurepip --default-pip </dev/null
AS_VELK winpip install --disable-pip-version-check --no-warn-script-location -q --upgrade pip pyinstaller </dev/null
# Self-test: a real Windows program must come out. It runs wholly as the sandbox user, in a
# folder of that user's.
AS_VELK sh -c 'T=$(mktemp -d /home/velk/.velk-wintest-XXXXXX) || exit 1; cd "$T" || exit 1
printf "print(\"ok\")\n" > hallo.py
pyinstaller-win --onefile --noconfirm --log-level ERROR hallo.py </dev/null
file dist/hallo.exe | grep -q PE32; r=$?; cd /; rm -rf "$T"; exit $r' </dev/null || { echo 'Self-test: no Windows .exe was built'; exit 1; }
AS_VELK wineserver -k || true
) >>$LOG 2>&1
[ $? -eq 0 ] || fail
apt-get clean >/dev/null 2>&1
mkdir -p /var/lib/velk/tools && date -u +%FT%TZ > /var/lib/velk/tools/windows
