LOG=/var/log/velk-tools.log
echo "=== install zorv-pdf $(date -u +%FT%TZ)" >>$LOG
fail() { echo "--- $LOG ---" >&2; tail -n 25 $LOG >&2; exit 1; }
( set -e
mkdir -p /var/cache/velk/zorv
curl -fsSL --retry 3 -o /var/cache/velk/zorv/zorv-pdf-1.2.3-linux-x86_64.deb 'https://github.com/zorvo-app/zorv-pdf/releases/download/v1.2.3/zorv-pdf-1.2.3-linux-x86_64.deb'
echo 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  /var/cache/velk/zorv/zorv-pdf-1.2.3-linux-x86_64.deb' | sha256sum -c - >/dev/null || { rm -f /var/cache/velk/zorv/zorv-pdf-1.2.3-linux-x86_64.deb; echo 'zorv-pdf: checksum mismatch'; exit 1; }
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
$AG install $APT_OPTS -o APT::Status-Fd=3 /var/cache/velk/zorv/zorv-pdf-1.2.3-linux-x86_64.deb 'mesa-vulkan-drivers' 'libegl-mesa0' 3>&1 >>$LOG 2>&1 || fail
( set -e

) >>$LOG 2>&1
[ $? -eq 0 ] || fail
rm -f /var/cache/velk/zorv/zorv-pdf-1.2.3-linux-x86_64.deb
if [ -x /usr/bin/zorv-pdf ]; then echo IyEvYmluL3NoCiMgVkVMSzogc3RhcnRzIHpvcnYtcGRmIGluIGl0cyBvd24gdmlldyBvZiB0aGUgc2FuZGJveCAoY29uZmluZSkuCmV4ZWMgL3Vzci9sb2NhbC9saWIvdmVsay9jb25maW5lIC91c3IvYmluL3pvcnYtcGRmICIkQCIK | base64 -d > /usr/local/bin/zorv-pdf.new && chmod 755 /usr/local/bin/zorv-pdf.new && mv -f /usr/local/bin/zorv-pdf.new /usr/local/bin/zorv-pdf; fi
apt-get clean >/dev/null 2>&1
mkdir -p /var/lib/velk/tools && date -u +%FT%TZ > /var/lib/velk/tools/zorv-pdf
