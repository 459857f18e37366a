# The channel's framing: an answer as it goes out, a request as a user's runner is handed it, and
# a request's block of variables as it comes in.
import os
from . import base


def answer(req_id, code, timed_out, stdout, stderr):
    head = "RES %d %d %d %d %d\n" % (req_id, code, 1 if timed_out else 0, len(stdout), len(stderr))
    with base.write_lock:
        base.out.write(head.encode() + stdout + stderr)
        base.out.flush()


def parse_variables(block):
    """The variables of a request, or None when the block is malformed."""
    if not block:
        return {}
    parts = block.split(b"\0")
    if parts[-1] != b"" or len(parts) % 2 != 1:
        return None
    found = {}
    for i in range(0, len(parts) - 1, 2):
        name = parts[i]
        if not name or not (name[:1].isalpha() or name[:1] == b"_") or not all(
                c == 95 or 48 <= c <= 57 or 65 <= c <= 90 or 97 <= c <= 122 for c in name):
            return None
        found[os.fsdecode(name)] = os.fsdecode(parts[i + 1])
    return found


def request_head(req_id, user, timeout, script, block):
    if block:
        return b"REQ %d %s %s %d %d\n" % (req_id, user.encode(), repr(timeout).encode(), len(script), len(block))
    return b"REQ %d %s %s %d\n" % (req_id, user.encode(), repr(timeout).encode(), len(script))
