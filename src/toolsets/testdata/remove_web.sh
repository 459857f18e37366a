LOG=/var/log/velk-tools.log
echo "=== remove web $(date -u +%FT%TZ)" >>$LOG
apache2ctl stop >/dev/null 2>&1; service mariadb stop >/dev/null 2>&1; rm -f /usr/local/bin/wp; true
export DEBIAN_FRONTEND=noninteractive
APT_OPTS='-y -q -o DPkg::Lock::Timeout=600'
mkdir -p /var/lib/velk; AG='flock -o -w 1800 /var/lib/velk/apt.lock apt-get'
INSTALLED=$(for p in 'apache2' 'libapache2-mod-php' 'mariadb-server' 'mariadb-client' 'php-cli' 'php-mysql' 'php-curl' 'php-gd' 'php-mbstring' 'php-xml' 'php-zip' 'php-intl' 'php-imagick' 'php-bcmath'; do dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' && echo "$p"; done)
[ -n "$INSTALLED" ] && { $AG remove --purge $APT_OPTS $INSTALLED >>$LOG 2>&1 || { tail -n 25 $LOG >&2; exit 1; }; }
$AG autoremove --purge $APT_OPTS >>$LOG 2>&1
apt-get clean >/dev/null 2>&1
rm -f /var/lib/velk/tools/web
