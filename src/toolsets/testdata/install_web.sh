LOG=/var/log/velk-tools.log
echo "=== install web $(date -u +%FT%TZ)" >>$LOG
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
$AG install $APT_OPTS -o APT::Status-Fd=3 'apache2' 'libapache2-mod-php' 'mariadb-server' 'mariadb-client' 'php-cli' 'php-mysql' 'php-curl' 'php-gd' 'php-mbstring' 'php-xml' 'php-zip' 'php-intl' 'php-imagick' 'php-bcmath' 3>&1 >>$LOG 2>&1 || fail
( set -e
# Apache serves /var/www as the sandbox user, so the agent edits sites directly.
sed -i 's/^export APACHE_RUN_USER=.*/export APACHE_RUN_USER=velk/; s/^export APACHE_RUN_GROUP=.*/export APACHE_RUN_GROUP=velk/' /etc/apache2/envvars
grep -q '^ServerName' /etc/apache2/apache2.conf || echo 'ServerName localhost' >> /etc/apache2/apache2.conf
a2enmod rewrite >/dev/null
# Once the folder is the sandbox user's, root changes nothing in it by name.
if [ "$(stat -c %u /var/www)" = 0 ]; then chown -R velk:velk /var/www; fi
# MariaDB: the sandbox user logs in via unix socket (no password) with full rights.
pgrep -x mariadbd >/dev/null || service mariadb start >/dev/null 2>&1
i=0; until mysqladmin ping >/dev/null 2>&1; do i=$((i+1)); [ $i -gt 60 ] && { echo 'MariaDB did not start'; exit 1; }; sleep 1; done
mysql -e "CREATE USER IF NOT EXISTS 'velk'@'localhost' IDENTIFIED VIA unix_socket; GRANT ALL PRIVILEGES ON *.* TO 'velk'@'localhost' WITH GRANT OPTION; FLUSH PRIVILEGES;"
# WP-CLI: a pinned release, verified against the SHA-512 this program carries, in a folder of root's
# own (a name in /tmp may be a task's link, or a file the task rewrites after the check).
W=$(mktemp -d) || exit 1
curl -fsSL --retry 3 -o "$W/wp-cli.phar" https://github.com/wp-cli/wp-cli/releases/download/v2.12.0/wp-cli-2.12.0.phar
echo "be928f6b8ca1e8dfb9d2f4b75a13aa4aee0896f8a9a0a1c45cd5d2c98605e6172e6d014dda2e27f88c98befc16c040cbb2bd1bfa121510ea5cdf5f6a30fe8832  $W/wp-cli.phar" | sha512sum -c - >/dev/null || { rm -rf "$W"; echo 'wp-cli checksum mismatch'; exit 1; }
install -m 755 "$W/wp-cli.phar" /usr/local/bin/wp
rm -rf "$W"
) >>$LOG 2>&1
[ $? -eq 0 ] || fail
apt-get clean >/dev/null 2>&1
mkdir -p /var/lib/velk/tools && date -u +%FT%TZ > /var/lib/velk/tools/web
