LOG=/var/log/velk-tools.log
echo "=== install node $(date -u +%FT%TZ)" >>$LOG
fail() { echo "--- $LOG ---" >&2; tail -n 25 $LOG >&2; exit 1; }
( set -e
install -d -m 755 /etc/apt/keyrings
K=$(mktemp -d) || exit 1
curl -fsSL --retry 3 -o "$K/nodesource.key" 'https://deb.nodesource.com/gpgkey/nodesource-repo.gpg.key'
FPR=$(gpg --show-keys --with-colons "$K/nodesource.key" 2>/dev/null | awk -F: '/^fpr:/ {print $10; exit}')
[ "$FPR" = 6F71F525282841EEDAF851B42F59B5F99B1BE0B4 ] || { rm -rf "$K"; echo 'NodeSource key: fingerprint mismatch'; exit 1; }
gpg --dearmor < "$K/nodesource.key" > /etc/apt/keyrings/nodesource.gpg
rm -rf "$K"
chmod 644 /etc/apt/keyrings/nodesource.gpg
echo 'deb [signed-by=/etc/apt/keyrings/nodesource.gpg] https://deb.nodesource.com/node_24.x nodistro main' > /etc/apt/sources.list.d/nodesource.list
printf 'Package: nodejs\nPin: origin deb.nodesource.com\nPin-Priority: 1001\n' > /etc/apt/preferences.d/nodesource.pref
rm -f /var/lib/apt/velk-lists-stamp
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
$AG install $APT_OPTS -o APT::Status-Fd=3 'nodejs' 3>&1 >>$LOG 2>&1 || fail
( set -e
corepack enable >/dev/null 2>&1 || true
) >>$LOG 2>&1
[ $? -eq 0 ] || fail
apt-get clean >/dev/null 2>&1
mkdir -p /var/lib/velk/tools && date -u +%FT%TZ > /var/lib/velk/tools/node
