#!/usr/bin/python3 -I
# Started by the desktop session's message bus for a service whose file is not the system's own:
# asks VELK's activation service (velk-bus, root) to start the service in the task container of
# whoever asked the bus for it, and ends with its answer. A code other than 0 makes the bus tell the
# caller that the start failed; on 0 the bus waits for the started program to take its name.
import os
import sys
import time

BASE = "/var/lib/velk-bus"


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: bus-activate <service name>\n")
        return 2
    name = sys.argv[1]
    if not os.path.isdir(os.path.join(BASE, "req")):
        sys.stderr.write("bus-activate: VELK's activation service is not running\n")
        return 1
    rid = "%d-%d" % (time.time_ns(), os.getpid())
    items = [name] + ["%s=%s" % (k, v) for k, v in os.environ.items() if "\0" not in k + v]
    os.umask(0o077)
    tmp = os.path.join(BASE, "req", "." + rid)
    with open(tmp, "wb") as f:
        f.write(b"".join(item.encode("utf-8", "surrogateescape") + b"\0" for item in items)[:65536])
    os.rename(tmp, os.path.join(BASE, "req", rid))
    done = os.path.join(BASE, "done", rid)
    for _ in range(1200):
        try:
            with open(done) as f:
                code, _, text = f.read().partition("\n")
        except OSError:
            time.sleep(0.05)
            continue
        if text.strip():
            sys.stderr.write("bus-activate %s: %s\n" % (name, text.strip()))
        try:
            return int(code)
        except ValueError:
            return 1
    sys.stderr.write("bus-activate: no answer from VELK's activation service\n")
    return 1


if __name__ == "__main__":
    sys.exit(main())
