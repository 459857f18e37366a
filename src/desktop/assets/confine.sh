#!/bin/sh
# Starts a program of the sandbox desktop confined with bubblewrap: the file system read-only except
# the user's home and /tmp, an empty /root and /mnt, a minimal /dev and a process list of its own.
# Unconfined when asked to, when already confined, for root, or where bubblewrap cannot work.
prog="$1"; shift
if [ "$(id -u)" = 0 ] || [ -n "$VELK_CONFINED" ] || [ -n "$VELK_NO_CONFINE" ] || [ -e /etc/velk/no-confine ] \
   || ! command -v bwrap >/dev/null 2>&1; then
  exec "$prog" "$@"
fi
if ! bwrap --ro-bind / / --unshare-pid --proc /proc --dev /dev true >/dev/null 2>&1; then
  exec "$prog" "$@"
fi
H="${HOME:-/home/$(id -un)}"
U="$(id -u)"
exec bwrap --ro-bind / / --tmpfs /home --bind "$H" "$H" --tmpfs /root --tmpfs /mnt \
  --bind /tmp /tmp --bind-try /var/tmp /var/tmp --bind-try "/run/user/$U" "/run/user/$U" \
  --dev /dev --tmpfs /dev/shm --dev-bind-try /dev/dri /dev/dri --dev-bind-try /dev/dxg /dev/dxg \
  --dev-bind-try /dev/snd /dev/snd --unshare-pid --proc /proc --setenv VELK_CONFINED 1 -- "$prog" "$@"
