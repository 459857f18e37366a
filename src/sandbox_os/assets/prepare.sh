# VELK: turns the Ubuntu 24.04 base system into Linux Mint 22.3 "zena" with the Xfce desktop.
# Run as root by "/bin/sh -s"; every step may run again on a half-prepared system. Progress goes
# to standard output ("VELK-STEP <step>" and apt's status lines), everything else to the log.
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
LOG=/var/log/velk-provision.log
mkdir -p /var/log
trap 'rc=$?; if [ "$rc" -ne 0 ]; then echo "--- $LOG (Ende) ---" >&2; tail -n 30 "$LOG" >&2; fi' EXIT
step() {
  echo "VELK-STEP $1"
  echo "=== $1 $(date -u +%FT%TZ)" >> "$LOG"
}
# Standard output carries only apt's status lines (descriptor 3); the script itself stays on
# standard input, so nothing here may read it.
apt_get() {
  apt-get -y -q --no-install-recommends -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
    -o Acquire::Retries=3 -o APT::Status-Fd=3 "$@" 3>&1 >>"$LOG" 2>&1 </dev/null
}

__VELK_AS_USER__
step prepare
mkdir -p /etc/dpkg/dpkg.cfg.d /etc/apt/preferences.d /etc/apt/apt.conf.d
cat > /etc/dpkg/dpkg.cfg.d/excludes <<'VELK_EOF'
path-exclude=/usr/share/man/*
path-exclude=/usr/share/info/*
path-exclude=/usr/share/groff/*
path-exclude=/usr/share/lintian/*
path-exclude=/usr/share/doc/*
path-include=/usr/share/doc/*/copyright
VELK_EOF
cat > /etc/dpkg/dpkg.cfg.d/velk-artwork <<'VELK_EOF'
path-exclude=/usr/share/icons/Mint-X*
path-exclude=/usr/share/icons/Bibata-Modern-Ice/*
path-exclude=/usr/share/icons/Bibata-Original-Classic/*
path-exclude=/usr/share/icons/Bibata-Original-Ice/*
path-exclude=/usr/share/icons/GoogleDot-Black/*
path-exclude=/usr/share/icons/GoogleDot-White/*
path-exclude=/usr/share/icons/XCursor-Pro-Dark/*
path-exclude=/usr/share/icons/XCursor-Pro-Light/*
path-include=/usr/share/icons/*/cursor.theme
VELK_EOF
printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
cat > /etc/apt/preferences.d/nosnap.pref <<'VELK_EOF'
Package: snapd
Pin: release a=*
Pin-Priority: -10
VELK_EOF
cat > /etc/apt/apt.conf.d/90velk <<'VELK_EOF'
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Acquire::Languages "none";
Acquire::Retries "3";
VELK_EOF
dpkg --configure -a >>"$LOG" 2>&1 </dev/null || true
apt_get update
apt_get -f install || true
apt_get install ca-certificates gnupg libglib2.0-bin
dpkg --configure -a >>"$LOG" 2>&1 </dev/null

step repos
mkdir -p /etc/apt/trusted.gpg.d
chmod 755 /etc/apt/trusted.gpg.d
base64 -d > /etc/apt/trusted.gpg.d/linuxmint-keyring.gpg <<'VELK_EOF'
__MINT_KEYRING_B64__
VELK_EOF
chmod 644 /etc/apt/trusted.gpg.d/linuxmint-keyring.gpg
rm -f /etc/apt/sources.list.d/ubuntu.sources
: > /etc/apt/sources.list
cat > /etc/apt/sources.list.d/official-package-repositories.list <<'VELK_EOF'
deb http://packages.linuxmint.com zena main upstream import backport
deb http://archive.ubuntu.com/ubuntu noble main restricted universe multiverse
deb http://archive.ubuntu.com/ubuntu noble-updates main restricted universe multiverse
deb http://archive.ubuntu.com/ubuntu noble-backports main restricted universe multiverse
deb http://security.ubuntu.com/ubuntu/ noble-security main restricted universe multiverse
VELK_EOF
cat > /etc/apt/preferences.d/official-package-repositories.pref <<'VELK_EOF'
Package: *
Pin: origin live.linuxmint.com
Pin-Priority: 750

Package: *
Pin: release o=linuxmint,c=upstream
Pin-Priority: 700

Package: base-files
Pin: release o=linuxmint
Pin-Priority: 1001
VELK_EOF
apt_get update

step upgrade
apt_get install --allow-downgrades base-files linuxmint-keyring
apt_get dist-upgrade --allow-downgrades

step packages
apt_get install mint-info-xfce mint-artwork mint-themes mint-y-icons mint-cursor-themes locales tzdata dbus \
  dbus-x11 at-spi2-core gir1.2-atspi-2.0 python3-gi bash bash-completion nano less procps psmisc file iproute2 \
  iputils-ping dnsutils curl wget git unzip zip xz-utils bzip2 jq python3 python3-pip python3-venv xfce4-session \
  xfwm4 xfce4-panel xfdesktop4 xfce4-settings xfconf xfce4-terminal xfce4-whiskermenu-plugin xfce4-notifyd thunar \
  xed chromium libasound2t64 librsvg2-common fonts-ubuntu fonts-dejavu-core fonts-noto-core fonts-noto-color-emoji \
  tigervnc-standalone-server tesseract-ocr tesseract-ocr-deu xvfb x11vnc xdotool websockify imagemagick \
  poppler-utils x11-xserver-utils x11-utils fuse3 ffmpeg iptables bubblewrap
# Only noVNC's web files: the package itself would bring a second VNC stack.
# Unpacked in a fresh folder of root's: a name in /tmp may be a task's link.
N=$(mktemp -d)
cd "$N"
apt-get download -q novnc >>"$LOG" 2>&1 </dev/null
dpkg-deb -x novnc_*.deb root
rm -rf /usr/share/novnc
mkdir -p /usr/share
cp -a root/usr/share/novnc /usr/share/novnc
cd /
rm -rf "$N"
test -f /usr/share/novnc/core/rfb.js

step configure
for l in de_DE.UTF-8 en_US.UTF-8 es_ES.UTF-8; do
  if grep -q "^# *$l UTF-8" /etc/locale.gen 2>/dev/null; then
    sed -i "s/^# *$l UTF-8/$l UTF-8/" /etc/locale.gen
  elif ! grep -q "^$l UTF-8" /etc/locale.gen 2>/dev/null; then
    echo "$l UTF-8" >> /etc/locale.gen
  fi
done
locale-gen >>"$LOG" 2>&1 </dev/null
update-locale LANG=en_US.UTF-8
if [ -n "$VELK_TZ" ] && [ -e "/usr/share/zoneinfo/$VELK_TZ" ]; then
  ln -sf "/usr/share/zoneinfo/$VELK_TZ" /etc/localtime
  echo "$VELK_TZ" > /etc/timezone
fi
for a in light-locker xscreensaver xfce4-power-manager blueman nm-applet print-applet mintupdate mintwelcome \
  mintreport update-notifier xfce4-clipman-plugin-autostart geoclue-demo-agent snap-userd-autostart; do
  rm -f "/etc/xdg/autostart/$a.desktop"
done
dbus-uuidgen --ensure
if ! id "$VELK_USER" >/dev/null 2>&1; then
  OLD=$(getent passwd "$VELK_UID" | cut -d: -f1 || true)
  if [ -n "$OLD" ]; then userdel -r "$OLD" >>"$LOG" 2>&1 || true; fi
  useradd -m -u "$VELK_UID" -s /bin/bash -c "VELK Agent" "$VELK_USER"
fi
# The home's folders come as the sandbox user: on an existing home a link a task left there leads
# only where that user may write anyway.
velk_as_user /bin/mkdir -p "/home/$VELK_USER/workspace" "/home/$VELK_USER/Desktop"

step cleanup
apt_get autoremove --purge
apt-get clean >>"$LOG" 2>&1 </dev/null
rm -rf /var/lib/apt/lists/* /var/lib/apt/velk-lists-stamp /var/cache/apt/*.bin /tmp/* /var/tmp/*
echo "=== done $(date -u +%FT%TZ)" >> "$LOG"
