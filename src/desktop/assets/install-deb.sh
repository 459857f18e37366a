#!/bin/sh
# Opens a terminal that installs one .deb file with sudo apt install (asked in the VELK window).
f="$(readlink -f "$1" 2>/dev/null)"
[ -n "$f" ] && [ -f "$f" ] || exit 1
exec xfce4-terminal --hold -T "$(basename "$f")" -x sudo apt install "$f"
