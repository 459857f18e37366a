LOG=/var/log/velk-tools.log
echo "=== install zorvo-launcher $(date -u +%FT%TZ)" >>$LOG
fail() { echo "--- $LOG ---" >&2; tail -n 25 $LOG >&2; exit 1; }
( set -e
mkdir -p /var/cache/velk/zorv
curl -fsSL --retry 3 -o /var/cache/velk/zorv/zorvo-launcher-1.2.3-linux-x86_64.deb 'https://github.com/zorvo-app/zorv-launcher/releases/download/v1.2.3/zorvo-launcher-1.2.3-linux-x86_64.deb'
echo 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  /var/cache/velk/zorv/zorvo-launcher-1.2.3-linux-x86_64.deb' | sha256sum -c - >/dev/null || { rm -f /var/cache/velk/zorv/zorvo-launcher-1.2.3-linux-x86_64.deb; echo 'zorvo-launcher: checksum mismatch'; exit 1; }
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
$AG install $APT_OPTS -o APT::Status-Fd=3 /var/cache/velk/zorv/zorvo-launcher-1.2.3-linux-x86_64.deb 'mesa-vulkan-drivers' 'libegl-mesa0' 3>&1 >>$LOG 2>&1 || fail
( set -e
velk_as_user() {
  velk_u=$(/usr/bin/id -u velk) && velk_g=$(/usr/bin/id -g velk) || return 1
  velk_e="/usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/velk USER=velk LOGNAME=velk LANG=C.UTF-8"
  velk_m=
  while read -r velk_a velk_b velk_n; do [ "$velk_a" -le "$velk_u" ] && [ "$velk_u" -lt $((velk_a + velk_n)) ] && velk_m=1; done < /proc/self/uid_map
  if [ -n "$velk_m" ]; then
    /usr/bin/setpriv --reuid="$velk_u" --regid="$velk_g" --clear-groups --no-new-privs -- $velk_e "$@" </dev/null
  else
    /usr/bin/unshare --user --map-user="$velk_u" --map-group="$velk_g" -- /usr/bin/setpriv --no-new-privs -- $velk_e "$@" </dev/null
  fi
}
velk_as_user /bin/sh -c 'M=/home/velk/.config/velk/desktop-launchers; if [ -f "$M" ] && [ ! -L "$M" ]; then echo app.zorvo.zorvo-launcher >> "$M"; fi'
true
) >>$LOG 2>&1
[ $? -eq 0 ] || fail
rm -f /var/cache/velk/zorv/zorvo-launcher-1.2.3-linux-x86_64.deb
if [ -x /usr/bin/zorvo-launcher ]; then echo IyEvYmluL3NoCiMgVkVMSzogc3RhcnRzIHpvcnZvLWxhdW5jaGVyIGluIGl0cyBvd24gdmlldyBvZiB0aGUgc2FuZGJveCAoY29uZmluZSkuCmV4ZWMgL3Vzci9sb2NhbC9saWIvdmVsay9jb25maW5lIC91c3IvYmluL3pvcnZvLWxhdW5jaGVyICIkQCIK | base64 -d > /usr/local/bin/zorvo-launcher.new && chmod 755 /usr/local/bin/zorvo-launcher.new && mv -f /usr/local/bin/zorvo-launcher.new /usr/local/bin/zorvo-launcher; fi
apt-get clean >/dev/null 2>&1
mkdir -p /var/lib/velk/tools && date -u +%FT%TZ > /var/lib/velk/tools/zorvo-launcher
