#!/bin/sh
# Starts a program of the sandbox desktop confined with bubblewrap: the file system read-only except
# the user's home and /tmp, an empty /root and /mnt, a minimal /dev and a process list of its own.
# Unconfined when asked to, when already confined, for root, or where bubblewrap cannot work.
prog="$1"; shift
if [ "$(id -u)" = 0 ] || [ -n "$VELK_CONFINED" ] || [ -n "$VELK_NO_CONFINE" ] || [ -e /etc/velk/no-confine ] \
   || ! command -v bwrap >/dev/null 2>&1; then
  exec "$prog" "$@"
fi
H="${HOME:-/home/$(id -un)}"
U="$(id -u)"
# /root and /mnt are hidden only where they exist: a read-only root without them cannot take a
# mount point, and the program would not start at all.
R=""; [ -d /root ] && R="--tmpfs /root"
M=""; [ -d /mnt ] && M="--tmpfs /mnt"
confine() {
  bwrap --ro-bind / / --tmpfs /home --bind "$H" "$H" $R $M \
    --bind /tmp /tmp --bind-try /var/tmp /var/tmp --bind-try "/run/user/$U" "/run/user/$U" \
    --dev /dev --tmpfs /dev/shm --dev-bind-try /dev/dri /dev/dri --dev-bind-try /dev/dxg /dev/dxg \
    --dev-bind-try /dev/snd /dev/snd --unshare-pid --proc /proc --setenv VELK_CONFINED 1 -- "$@"
}
# The same confinement on a harmless program first; where it cannot work, the program runs as it is.
if ! confine /bin/true >/dev/null 2>&1; then
  exec "$prog" "$@"
fi
exec bwrap --ro-bind / / --tmpfs /home --bind "$H" "$H" $R $M \
  --bind /tmp /tmp --bind-try /var/tmp /var/tmp --bind-try "/run/user/$U" "/run/user/$U" \
  --dev /dev --tmpfs /dev/shm --dev-bind-try /dev/dri /dev/dri --dev-bind-try /dev/dxg /dev/dxg \
  --dev-bind-try /dev/snd /dev/snd --unshare-pid --proc /proc --setenv VELK_CONFINED 1 -- "$prog" "$@"
