#!/bin/sh
# The sandbox's Chromium: one browser, one profile and one DevTools port for the menu and the agent.
set -f
flags=""
[ -r /etc/velk/chromium-flags ] && flags="$(cat /etc/velk/chromium-flags)"
if [ -x /usr/local/lib/velk/confine ]; then
  exec /usr/local/lib/velk/confine /usr/bin/chromium $flags "$@"
fi
exec /usr/bin/chromium $flags "$@"
