#!/bin/sh
# The sandbox's pkexec: Zorvo package updates go to VELK's update service, everything else to sudo.
if [ "$(id -u)" = 0 ]; then
  while [ $# -gt 0 ]; do case "$1" in --user) shift 2 ;; --disable-internal-agent|--keep-cwd) shift ;; *) break ;; esac; done
  exec "$@"
fi
while [ $# -gt 0 ]; do case "$1" in --user) shift 2 ;; --disable-internal-agent|--keep-cwd) shift ;; *) break ;; esac; done
if [ $# -eq 0 ]; then echo "usage: pkexec <command>" >&2; exit 127; fi
B=/var/lib/velk-zorv
if [ ! -d "$B/req" ]; then VELK_SUDO_KIND=pkexec exec sudo "$@"; fi
umask 077
id="$(date +%s%N)-$$"
{ for a in "$@"; do printf '%s\0' "$a"; done; } > "$B/req/.$id" && mv -f "$B/req/.$id" "$B/req/$id" || exit 127
n=0
while [ $n -lt 9000 ]; do
  if [ -f "$B/done/$id" ]; then
    code=$(head -n 1 "$B/done/$id")
    if [ "$code" = 125 ]; then VELK_SUDO_KIND=pkexec exec sudo "$@"; fi
    tail -n +2 "$B/done/$id" >&2
    exit "${code:-127}"
  fi
  sleep 0.2
  n=$((n + 1))
done
echo "pkexec: no answer from VELK's update service" >&2
exit 127
