#!/bin/sh
# The sandbox's Chromium: one browser, one profile and one DevTools road for the menu and the agent.
# Where the flags put DevTools on a pipe (the program's own machine), the browser starts behind the
# relay that gives that pipe to this user's private socket alone.
set -f
flags=""
[ -r /etc/velk/chromium-flags ] && flags="$(cat /etc/velk/chromium-flags)"
relay=""
case " $flags " in *" --remote-debugging-pipe "*) relay=/usr/local/lib/velk/devtools-relay ;; esac
run() {
  if [ -n "$relay" ]; then
    exec "$relay" "${HOME:-/home/$(id -un)}/.velk-devtools/socket" -- "$@"
  fi
  exec "$@"
}
if [ -x /usr/local/lib/velk/confine ]; then
  run /usr/local/lib/velk/confine /usr/bin/chromium $flags "$@"
fi
run /usr/bin/chromium $flags "$@"
