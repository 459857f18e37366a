LOG=/var/log/velk-tools.log
echo "=== remove zorvo-launcher $(date -u +%FT%TZ)" >>$LOG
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
velk_as_user /bin/sh -c 'rm -f /home/velk/Desktop/app.zorvo.zorvo-launcher.desktop; M=/home/velk/.config/velk/desktop-launchers; if [ -f "$M" ] && [ ! -L "$M" ]; then sed -i '\''/zorvo-launcher/d'\'' "$M"; fi'
true
export DEBIAN_FRONTEND=noninteractive
APT_OPTS='-y -q -o DPkg::Lock::Timeout=600'
mkdir -p /var/lib/velk; AG='flock -o -w 1800 /var/lib/velk/apt.lock apt-get'
INSTALLED=$(for p in 'zorvo-launcher' 'mesa-vulkan-drivers' 'libegl-mesa0'; do dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' && echo "$p"; done)
[ -n "$INSTALLED" ] && { $AG remove --purge $APT_OPTS $INSTALLED >>$LOG 2>&1 || { tail -n 25 $LOG >&2; exit 1; }; }
$AG autoremove --purge $APT_OPTS >>$LOG 2>&1
apt-get clean >/dev/null 2>&1
rm -f /var/lib/velk/tools/zorvo-launcher
