#!/usr/bin/python3 -I
# VELK's activation service for the desktop session's message bus, run as root in the sandbox.
# The session bus (VELK's own configuration, session-bus.conf) starts the system's packaged services
# itself, as the session's own. A service file anywhere else (the sandbox user's folder, /usr/local)
# reaches the bus only as a copy made here whose program is VELK's activation helper: the bus starts
# the helper, the helper asks this service, and this service starts the service's program in the task
# container of whoever asked the bus for the name (it watches the bus as its monitor, and the bus
# names the asking connection's process). So the task's cancel and the emergency stop end it with
# the rest of the task; a caller in no task gets nothing started.
import os
import re
import shlex
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velk_contain as contain  # noqa: E402

BASE = "/var/lib/velk-bus"
SERVICES, REQ, DONE = (os.path.join(BASE, d) for d in ("services", "req", "done"))
# Service files a task can write (or have written), in the order the session bus would prefer them.
SOURCES = ("/home/velk/.local/share/dbus-1/services", "/usr/local/share/dbus-1/services")
SYSTEM = "/usr/share/dbus-1/services"  # the packages' own: the bus starts these itself
HELPER = "/usr/local/lib/velk/bus-activate"
ADDRESS_FILE = "/run/velk-session/bus"
LOG = "/var/log/velk-bus.log"
BUS_NAME = re.compile(r"^[A-Za-z_-][A-Za-z0-9_-]*(\.[A-Za-z_-][A-Za-z0-9_-]*)+$")
ENV_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
CALLER_WAIT = 5.0     # how long a start waits for the bus to name who asked
CALLS_KEPT = 60.0     # how long a request to the bus counts as waiting for its start
MAX_SERVICE_FILE = 65536

lock = threading.Lock()
services = {}   # name -> the service file it came from
asked = {}      # name -> [(time, sender's unique name)]


def log(text):
    contain.log_to(LOG, text)


# ---- the copies of the task-writable service files ---------------------------------------------

def read_service(path):
    """(name, exec line) of a service file, or None: a regular file (not a link) of the sandbox user
    or root, at most 64 KiB, with a [D-BUS Service] group."""
    text = contain.read_owned(path, MAX_SERVICE_FILE, (0, contain.VELK_UID))
    if text is None:
        return None
    group, name, line = None, None, None
    for raw in text.splitlines():
        raw = raw.strip()
        if raw.startswith("["):
            group = raw
        elif group == "[D-BUS Service]" and "=" in raw:
            key, value = raw.split("=", 1)
            if key.strip() == "Name":
                name = value.strip()
            elif key.strip() == "Exec":
                line = value.strip()
    if not name or not line or len(name) > 255 or not BUS_NAME.match(name):
        return None
    return name, line


def system_names():
    names = set()
    try:
        for entry in os.listdir(SYSTEM):
            if entry.endswith(".service"):
                found = read_service(os.path.join(SYSTEM, entry))
                if found:
                    names.add(found[0])
    except OSError:
        pass
    return names


def scan():
    """The task-writable service files by name (the first folder wins), leaving out the system's names."""
    found = {}
    taken = system_names()
    for folder in SOURCES:
        # A folder reached through a link is not read: root would follow it anywhere.
        if os.path.realpath(folder) != folder:
            continue
        try:
            entries = sorted(os.listdir(folder))
        except OSError:
            continue
        for entry in entries:
            if not entry.endswith(".service"):
                continue
            path = os.path.join(folder, entry)
            service = read_service(path)
            if service and service[0] not in taken and service[0] not in found:
                found[service[0]] = path
    return found


def signature():
    """What the copies depend on: the folders' entries with their times and sizes (of the system's
    folder, which only packages change by adding and renaming files, its own time)."""
    seen = []
    for folder in SOURCES + (SYSTEM,):
        try:
            st = os.stat(folder)
            seen.append((folder, st.st_mtime_ns))
            if folder == SYSTEM:
                continue
            for entry in os.listdir(folder):
                try:
                    est = os.lstat(os.path.join(folder, entry))
                    seen.append((entry, est.st_mtime_ns, est.st_size, est.st_ino))
                except OSError:
                    pass
        except OSError:
            seen.append((folder, None))
    return seen


def mirror():
    """Keeps the bus's copies in step with the service files: one per name, whose program is the
    helper."""
    global services
    found = scan()
    for name in found:
        text = "[D-BUS Service]\nName=%s\nExec=/usr/bin/python3 -I %s %s\n" % (name, HELPER, name)
        path = os.path.join(SERVICES, name + ".service")
        try:
            with open(path) as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        tmp = os.path.join(SERVICES, "." + name + ".service")
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, 0o644)
        os.rename(tmp, path)
    for entry in os.listdir(SERVICES):
        if entry.endswith(".service") and entry[:-8] not in found:
            try:
                os.unlink(os.path.join(SERVICES, entry))
            except OSError:
                pass
    with lock:
        services = found


# ---- who asked the bus for a name --------------------------------------------------------------

def bus_address():
    """The session bus's address as the session left it, or None."""
    address = contain.read_owned(ADDRESS_FILE, 1024, (contain.VELK_UID,))
    if address is None or not address.strip():
        return None
    return address.strip()


class Bus:
    """Two connections to the session bus: a monitor that sees every method call (among them each
    request that can start a copied service: StartServiceByName, and a call to a copied name that
    may start it), and one that asks the bus which process a connection belongs to."""

    def __init__(self, address):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.address = address
        self.calls = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self.monitor = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self.watching = False
        self.monitor.add_filter(self.seen)
        # Every method call: a rule per copied name would leave a name copied a moment ago unseen.
        rules = ["type='method_call'"]
        self.monitor.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                               "BecomeMonitor", GLib.Variant("(asu)", (rules, 0)), None,
                               Gio.DBusCallFlags.NONE, 10000, None)
        self.watching = True

    def seen(self, connection, message, incoming):
        Gio = self.Gio
        if not incoming:
            return message
        if message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
            # Until the monitor runs, the bus's replies are this connection's own.
            return None if self.watching else message
        # A call is never answered: a monitor that sends anything is thrown off the bus.
        try:
            destination = message.get_destination()
            name = None
            if destination == "org.freedesktop.DBus" and message.get_member() == "StartServiceByName":
                body = message.get_body()
                if body is not None and body.n_children() >= 1:
                    name = body.get_child_value(0).get_string()
            elif not (message.get_flags() & Gio.DBusMessageFlags.NO_AUTO_START):
                name = destination
            sender = message.get_sender()
            if name and sender:
                now = time.monotonic()
                with lock:
                    if name not in services:
                        return None
                    calls = [c for c in asked.get(name, []) if now - c[0] < CALLS_KEPT]
                    calls.append((now, sender))
                    asked[name] = calls[-64:]
        except Exception:  # a message this cannot read starts nothing
            pass
        return None

    def process_of(self, sender):
        try:
            reply = self.calls.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "GetConnectionUnixProcessID", self.GLib.Variant("(s)", (sender,)),
                                         None, self.Gio.DBusCallFlags.NONE, 5000, None)
            return int(reply.unpack()[0])
        except Exception:  # the caller left the bus
            return 0

    def closed(self):
        return self.calls.is_closed() or self.monitor.is_closed()

    def close(self):
        for c in (self.monitor, self.calls):
            try:
                c.close_sync(None)
            except Exception:
                pass


bus = None


def keep_bus():
    """Connects to the session bus once it runs, and again after it changed."""
    global bus
    try:
        import gi  # noqa: F401
    except ImportError:
        log("no GObject introspection for Python: services outside the system's start for no one")
        return
    while True:
        address = bus_address()
        current = bus
        if current is not None and (current.closed() or current.address != address):
            with lock:
                bus = None
            current.close()
            current = None
        if current is None and address:
            try:
                fresh = Bus(address)
                with lock:
                    bus = fresh
                log("watching the session bus at %s" % address)
            except Exception as e:
                log("cannot watch the session bus: %s" % e)
        time.sleep(0.3)


# ---- starts ------------------------------------------------------------------------------------

def helper_words(name):
    def ok(uids, words):
        return all(u == contain.VELK_UID for u in uids) and len(words) == 4 and \
            os.path.basename(words[0]).startswith("python3") and words[1:] == ["-I", HELPER, name]
    return ok


def answer(rid, code, text):
    contain.write_answer(DONE, rid, code, text)


def callers(name):
    """The task containers of the connections that asked the bus for `name` and still wait, the
    earliest first; waits a moment for the monitor to report the request that started the helper."""
    until = time.monotonic() + CALLER_WAIT
    while True:
        with lock:
            now = time.monotonic()
            calls = [c for c in asked.pop(name, []) if now - c[0] < CALLS_KEPT]
            current = bus
        if calls or now >= until:
            break
        time.sleep(0.05)
    boxes, outside = [], 0
    for _, sender in calls:
        pid = current.process_of(sender) if current is not None else 0
        box = contain.container_of(pid) if pid > 1 else None
        if box is None:
            outside += 1
        else:
            boxes.append(box)
    return boxes, outside, len(calls)


def environment(items):
    env = {}
    for item in items[:512]:
        key, sep, value = item.partition("=")
        if sep and ENV_NAME.match(key) and len(item) <= 8192:
            env[key] = value
    return env


def start(rid, items):
    """Handles one request of the helper: [name, "KEY=value" ...]."""
    if not items:
        return 126, "bad request"
    name = items[0]
    pid = contain.sender_pid(rid)
    helper = contain.pin(pid) if pid > 1 else None
    if helper is None:
        return 126, "the request did not come from the process it names"
    try:
        seen = contain.command_of(pid)
        if seen is None or not helper_words(name)(*seen) or contain.name_of(contain.parent_of(pid)) != "dbus-daemon":
            return 126, "the request did not come from the session bus's helper"
        inside = contain.container_of(pid)
        if inside is not None:
            inside.close()
            return 126, "the request did not come from the session bus's helper"
    finally:
        os.close(helper)
    with lock:
        path = services.get(name)
    service = read_service(path) if path else None
    if service is None or service[0] != name:
        return 126, "no such service: %s" % name
    try:
        argv = shlex.split(service[1])
    except ValueError:
        argv = []
    if not argv:
        return 126, "the service file of %s has no program" % name
    boxes, outside, asked_for = callers(name)
    if not boxes:
        why = "no task asked for it" if asked_for else "nobody could be seen asking for it"
        log("refused %s: %s (%d of %d callers outside every task)" % (name, why, outside, asked_for))
        return 126, "refused: %s runs only for a task of VELK, and %s" % (name, why)
    box = boxes[0]
    for other in boxes[1:]:
        other.close()
    null = os.open(os.devnull, os.O_RDWR)
    try:
        conn, child = box.start(argv, environment(items[1:]), "/home/velk", [null, null, null], user="velk",
                                confinement="desktop")
    except OSError as e:
        box.close()
        return 125, str(e)
    finally:
        os.close(null)
    log("started %s in %s (process %d)" % (name, box.id, child))

    def hold():
        # The program runs while this socket stays open; its end closes it.
        contain.wait(conn, None)
        box.close()
    threading.Thread(target=hold, daemon=True).start()
    return 0, "started in the task's container"


def handle(rid, items):
    try:
        code, text = start(rid, items)
    except Exception as e:  # the helper always gets an answer
        code, text = 126, "activation failed: %s" % e
    try:
        answer(rid, code, text)
    except OSError:
        pass


def prepare():
    for d, mode in ((BASE, 0o755), (SERVICES, 0o755), (REQ, 0o1733), (DONE, 0o755)):
        os.makedirs(d, exist_ok=True)
        os.chmod(d, mode)


def main():
    prepare()
    threading.Thread(target=keep_bus, daemon=True).start()
    last = None
    while True:
        try:
            current = signature()
            if current != last:
                mirror()
                last = current
        except OSError as e:
            log("cannot copy the service files: %s" % e)
        contain.forget_old(DONE)
        for rid in contain.waiting(REQ):
            items, why = contain.take(REQ, rid)
            if items is None:
                try:
                    answer(rid, 126, "bad request: %s" % why)
                except OSError:
                    pass
                continue
            threading.Thread(target=handle, args=(rid, items), daemon=True).start()
        time.sleep(0.1)


if __name__ == "__main__":
    main()
