LOG=/var/log/velk-tools.log
echo "=== remove build $(date -u +%FT%TZ)" >>$LOG

export DEBIAN_FRONTEND=noninteractive
APT_OPTS='-y -q -o DPkg::Lock::Timeout=600'
mkdir -p /var/lib/velk; AG='flock -o -w 1800 /var/lib/velk/apt.lock apt-get'
INSTALLED=$(for p in 'cmake' 'pkg-config' 'gdb' 'git-lfs' 'ripgrep' 'fd-find' 'tree' 'htop' 'sqlite3' 'shellcheck'; do dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' && echo "$p"; done)
[ -n "$INSTALLED" ] && { $AG remove --purge $APT_OPTS $INSTALLED >>$LOG 2>&1 || { tail -n 25 $LOG >&2; exit 1; }; }
$AG autoremove --purge $APT_OPTS >>$LOG 2>&1
apt-get clean >/dev/null 2>&1
rm -f /var/lib/velk/tools/build
