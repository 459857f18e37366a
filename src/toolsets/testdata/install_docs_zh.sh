LOG=/var/log/velk-tools.log
echo "=== install docs $(date -u +%FT%TZ)" >>$LOG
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
$AG install $APT_OPTS -o APT::Status-Fd=3 'libreoffice-writer' 'libreoffice-calc' 'libreoffice-impress' 'libreoffice-gtk3' 'pandoc' 'poppler-utils' 'qpdf' 'ghostscript' 'tesseract-ocr' 'tesseract-ocr-eng' 'ocrmypdf' 'libreoffice-l10n-zh-cn' 'tesseract-ocr-chi-sim' 3>&1 >>$LOG 2>&1 || fail
( set -e

) >>$LOG 2>&1
[ $? -eq 0 ] || fail
apt-get clean >/dev/null 2>&1
mkdir -p /var/lib/velk/tools && date -u +%FT%TZ > /var/lib/velk/tools/docs
