#!/bin/sh
# The sandbox's sudo: hands the request to VELK's root service, which runs allowed commands at once
# and asks the person at the computer about anything else.
B=/var/lib/velk-root
if [ "$(id -u)" = 0 ]; then exec "$@"; fi
if [ "$1" = "-u" ] && { [ "$2" = "$(id -un)" ] || [ "$2" = "$(id -u)" ]; }; then shift 2; exec "$@"; fi
if [ $# -eq 0 ]; then
  echo "usage: sudo <command>  (at once: apt, apt-get, npm -g, pip, service, systemctl, locale-gen, update-locale, update-alternatives, dpkg --configure -a; anything else after your OK in the VELK window)" >&2
  exit 1
fi
if [ ! -d "$B/req" ]; then echo "sudo: VELK's root service is not running" >&2; exit 1; fi
umask 077
id="$(date +%s%N)-$$"
tty=0; [ -t 0 ] && [ -t 1 ] && tty=1
kind="${VELK_SUDO_KIND:-sudo}"
{
  printf '@velk:tty=%s\037cwd=%s\037display=%s\037term=%s\037lang=%s\037kind=%s\0' "$tty" "$(pwd)" "$DISPLAY" "$TERM" "$LANG" "$kind"
  for a in "$@"; do printf '%s\0' "$a"; done
} > "$B/req/.$id" || exit 1
mv -f "$B/req/.$id" "$B/req/$id" || exit 1
out="$B/done/$id.out"; off=0; n=0
copy() {
  [ -f "$out" ] || return 0
  size=$(wc -c < "$out")
  if [ "$size" -gt "$off" ]; then tail -c +$((off + 1)) "$out" | head -c $((size - off)); off=$size; fi
}
while [ $n -lt 36500 ]; do
  copy
  if [ -f "$B/done/$id" ]; then
    copy
    code=$(head -n 1 "$B/done/$id")
    exit "${code:-1}"
  fi
  if [ -e "$B/done/$id.tty" ]; then exec /usr/bin/python3 -I /usr/local/lib/velk/sudo-tty "$id"; fi
  sleep 0.2
  n=$((n + 1))
done
echo "sudo: no answer from VELK's root service" >&2
exit 1
