#!/bin/sh
# Runs inside the Xfce session: trusts the desktop's launchers of installed programs, binds the
# Super key to the menu and lays out the desktop once.
# A launcher is trusted only when it is an unchanged copy of an installed program's entry (owned by
# root, outside the home); one that a download or a command put there stays untrusted.
for f in "$HOME"/Desktop/*.desktop; do
  [ -f "$f" ] || continue
  b=${f##*/}
  for d in /usr/share/applications /usr/local/share/applications /var/lib/flatpak/exports/share/applications /var/lib/snapd/desktop/applications; do
    s="$d/$b"
    [ -f "$s" ] && [ "$(stat -L -c %u "$s" 2>/dev/null)" = 0 ] && cmp -s "$s" "$f" || continue
    sum="$(sha256sum "$f" | cut -d' ' -f1)"
    gio set -t string "$f" metadata::xfce-exe-checksum "$sum" 2>/dev/null || true
    break
  done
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
