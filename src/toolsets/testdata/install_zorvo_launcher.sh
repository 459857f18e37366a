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
[ -f /home/velk/.config/velk/desktop-launchers ] && echo app.zorvo.zorvo-launcher >> /home/velk/.config/velk/desktop-launchers
true
) >>$LOG 2>&1
[ $? -eq 0 ] || fail
rm -f /var/cache/velk/zorv/zorvo-launcher-1.2.3-linux-x86_64.deb
if [ -x /usr/bin/zorvo-launcher ]; then echo IyEvYmluL3NoCiMgVkVMSzogc3RhcnRzIHpvcnZvLWxhdW5jaGVyIGluIGl0cyBvd24gdmlldyBvZiB0aGUgc2FuZGJveCAoY29uZmluZSkuCmV4ZWMgL3Vzci9sb2NhbC9saWIvdmVsay9jb25maW5lIC91c3IvYmluL3pvcnZvLWxhdW5jaGVyICIkQCIK | base64 -d > /usr/local/bin/zorvo-launcher.new && chmod 755 /usr/local/bin/zorvo-launcher.new && mv -f /usr/local/bin/zorvo-launcher.new /usr/local/bin/zorvo-launcher; fi
apt-get clean >/dev/null 2>&1
mkdir -p /var/lib/velk/tools && date -u +%FT%TZ > /var/lib/velk/tools/zorvo-launcher
