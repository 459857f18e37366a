#!/usr/bin/python3 -I
# VELK's update service for the Zorvo creative apps: installs a package through pkexec only when it
# is a release package whose SHA-256 the program itself listed in /etc/velk/zorv-sha256 (never a
# checksum taken from where the file came from) and when it is not older than the installed one.
# Anything else is answered 125, so pkexec hands it to sudo and the person at the computer decides.
# The install runs in the task container of the pkexec that asked, as the root service's work does:
# a request from outside every task, or whose task ended, installs nothing.
import hashlib
import os
import re
import stat
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velk_contain as contain  # noqa: E402

BASE = "/var/lib/velk-zorv"
REQ, DONE, WORK = (os.path.join(BASE, d) for d in ("req", "done", "work"))
SUMS = "/etc/velk/zorv-sha256"
# The launcher and the apps (named "zorv-<word>" or "<word>zorv"); what may install is decided by the
# recorded digests, the name only says which package the file must hold.
RELEASE = re.compile(r"^(zorvo-launcher|zorv-[a-z]{2,20}|[a-z]{2,20}zorv)-(\d+\.\d+\.\d+(?:[-+.][0-9A-Za-z.]+)?)-linux-x86_64\.deb$")
LIMIT = 2 * 1024 ** 3
INSTALL_LIMIT = 1800
# Root's own search path, as for every other install (nothing of npm's or pip's in /usr/local is
# named like a system program: the root service removes such files after each of them).
INSTALL_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
               "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}
LOG = "/var/log/velk-zorv-root.log"
NOT_OURS = "Only Zorvo package updates can run with administrator rights here."


def answer(rid, code, text):
    contain.write_answer(DONE, rid, code, text)


def log(text):
    contain.log_to(LOG, text)


def known_sums():
    sums = {}
    try:
        with open(SUMS) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and re.fullmatch(r"[0-9a-f]{64}", parts[0].lower()):
                    sums[parts[1].lstrip("*")] = parts[0].lower()
    except OSError:
        pass
    return sums


def pkexec_words(items):
    """The check of the named process's command line: the sandbox's pkexec (a shell running it)
    asking for these very words, with pkexec's own options dropped as it drops them."""
    def ok(uids, words):
        if any(u not in (0, contain.VELK_UID) for u in uids):
            return False
        if len(words) < 2 or os.path.basename(words[0]) not in ("sh", "dash", "bash") or \
                os.path.basename(words[1]) != "pkexec":
            return False
        rest = words[2:]
        while rest:
            if rest[0] == "--user":
                rest = rest[2:]
            elif rest[0] in ("--disable-internal-agent", "--keep-cwd"):
                rest = rest[1:]
            else:
                break
        return [w for w in rest if w] == items
    return ok


def install(box, copy):
    """apt installs the checked copy in the request's container; its exit code and the tail of its
    output."""
    out_path = copy + ".log"
    out = os.open(out_path, os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    null = os.open(os.devnull, os.O_RDONLY)
    try:
        try:
            conn, _ = box.start(["apt-get", "-oDPkg::Lock::Timeout=120", "install", "-y", "--reinstall", copy],
                                dict(INSTALL_ENV), "/", [null, out, out])
        except OSError as e:
            return 125, "pkexec: %s" % e
        code = contain.wait(conn, INSTALL_LIMIT)
        os.lseek(out, max(0, os.fstat(out).st_size - 2000), os.SEEK_SET)
        tail = os.read(out, 2000).decode("utf-8", "replace")
        return (124 if code is None else code), tail
    finally:
        os.close(null)
        os.close(out)
        try:
            os.unlink(out_path)
        except OSError:
            pass


def handle(items, box):
    if not items or os.path.basename(items[0]) not in ("apt-get", "apt", "dpkg"):
        return 125, NOT_OURS
    if os.path.exists("/etc/velk/cloud"):
        return 1, "Zorvo updates come from the VELK server here (VELK Admin). This app is updated there for everyone."
    debs = [a for a in items[1:] if a.endswith(".deb")]
    if len(debs) != 1:
        return 127, "Only one Zorvo package at a time."
    path = os.path.realpath(debs[0])
    base = os.path.basename(path)
    m = RELEASE.match(base)
    if not m or not os.path.isfile(path):
        return 127, "Not an Zorvo package: %s" % base
    want = known_sums().get(base)
    if want is None:
        return 125, NOT_OURS
    os.makedirs(WORK, mode=0o700, exist_ok=True)
    copy = os.path.join(WORK, base)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode) or st.st_size > LIMIT:
                return 127, "Update check failed: %s" % "not a regular file of at most 2 GiB"
            digest = hashlib.sha256()
            with open(copy, "wb") as out:
                total = 0
                while True:
                    chunk = os.read(fd, 1 << 20)
                    if not chunk:
                        break
                    total += len(chunk)
                    if total > LIMIT:
                        return 127, "Update check failed: %s" % "the file grew past 2 GiB"
                    digest.update(chunk)
                    out.write(chunk)
        finally:
            os.close(fd)
        if digest.hexdigest() != want:
            return 127, "The package does not match its published checksum: %s" % base
        field = subprocess.run(["dpkg-deb", "-f", copy, "Package"], capture_output=True, text=True).stdout.strip()
        if field != m.group(1):
            return 127, "Unexpected package name in %s" % base
        installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", m.group(1)], capture_output=True,
                                   text=True).stdout.strip()
        if installed and subprocess.run(["dpkg", "--compare-versions", m.group(2), "lt", installed]).returncode == 0:
            # An older version only with the user's yes.
            return 125, NOT_OURS
        code, tail = install(box, copy)
        log(("installed " if code == 0 else "failed ") + base)
        return code, tail
    finally:
        try:
            os.unlink(copy)
        except OSError:
            pass


def main():
    for d, mode in ((BASE, 0o755), (REQ, 0o1733), (DONE, 0o755)):
        os.makedirs(d, exist_ok=True)
        os.chmod(d, mode)
    while True:
        contain.forget_old(DONE)
        for name in contain.waiting(REQ):
            box = None
            try:
                items, _ = contain.take(REQ, name)
                if items is None:
                    answer(name, 127, "Update check failed: bad request")
                    continue
                box, why = contain.bind(contain.sender_pid(name), pkexec_words(items))
                if box is None:
                    log("refused %s: %s" % (name, why))
                    code, text = 127, "Update check failed: %s" % why
                else:
                    code, text = handle(items, box)
            except Exception as e:  # every request gets an answer
                code, text = 127, "Update check failed: %s" % e
            finally:
                if box is not None:
                    box.close()
            answer(name, code, text)
        time.sleep(0.5)


if __name__ == "__main__":
    main()
