#!/bin/sh
# Runs inside the Xfce session: trusts the desktop's launchers, binds the Super key to the menu and
# lays out the desktop once.
for f in "$HOME"/Desktop/*.desktop; do
  [ -f "$f" ] || continue
  sum="$(sha256sum "$f" | cut -d' ' -f1)"
  gio set -t string "$f" metadata::xfce-exe-checksum "$sum" 2>/dev/null || true
done
n=0
until xfconf-query -c xfce4-desktop -l >/dev/null 2>&1; do
  n=$((n + 1))
  [ $n -ge 60 ] && exit 0
  sleep 0.5
done
xfconf-query -c xfce4-keyboard-shortcuts -p /commands/custom/Super_L -n -t string -s xfce4-popup-whiskermenu
xfconf-query -c thunar -p /misc-full-path-in-window-title -n -t bool -s true
[ -e "$HOME/.config/velk/desktop-layout-1" ] && exit 0
xfconf-query -c xfce4-desktop -p /desktop-icons/file-icons/show-home -n -t bool -s true
xfconf-query -c xfce4-desktop -p /desktop-icons/file-icons/show-trash -n -t bool -s true
mkdir -p "$HOME/.config/velk" && touch "$HOME/.config/velk/desktop-layout-1"
