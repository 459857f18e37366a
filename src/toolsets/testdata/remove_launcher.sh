LOG=/var/log/velk-tools.log
echo "=== remove zorvo-launcher $(date -u +%FT%TZ)" >>$LOG
rm -f /home/velk/Desktop/app.zorvo.zorvo-launcher.desktop
sed -i '/zorvo-launcher/d' /home/velk/.config/velk/desktop-launchers 2>/dev/null
true
export DEBIAN_FRONTEND=noninteractive
APT_OPTS='-y -q -o DPkg::Lock::Timeout=600'
mkdir -p /var/lib/velk; AG='flock -o -w 1800 /var/lib/velk/apt.lock apt-get'
INSTALLED=$(for p in 'zorvo-launcher' 'mesa-vulkan-drivers' 'libegl-mesa0'; do dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' && echo "$p"; done)
[ -n "$INSTALLED" ] && { $AG remove --purge $APT_OPTS $INSTALLED >>$LOG 2>&1 || { tail -n 25 $LOG >&2; exit 1; }; }
$AG autoremove --purge $APT_OPTS >>$LOG 2>&1
apt-get clean >/dev/null 2>&1
rm -f /var/lib/velk/tools/zorvo-launcher
