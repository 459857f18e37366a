#!/usr/bin/python3 -I
# VELK's update service for the Zorvo creative apps: installs a package through pkexec only when it
# is a release package whose SHA-256 the program itself listed in /etc/velk/zorv-sha256 (never a
# checksum taken from where the file came from) and when it is not older than the installed one.
# Anything else is answered 125, so pkexec hands it to sudo and the person at the computer decides.
import hashlib
import os
import re
import shutil
import stat
import subprocess
import time

BASE = "/var/lib/velk-zorv"
REQ, DONE, WORK = (os.path.join(BASE, d) for d in ("req", "done", "work"))
SUMS = "/etc/velk/zorv-sha256"
NAME = re.compile(r"[0-9A-Za-z-]{1,64}")
# The launcher and the apps (named "zorv-<word>" or "<word>zorv"); what may install is decided by the
# recorded digests, the name only says which package the file must hold.
RELEASE = re.compile(r"^(zorvo-launcher|zorv-[a-z]{2,20}|[a-z]{2,20}zorv)-(\d+\.\d+\.\d+(?:[-+.][0-9A-Za-z.]+)?)-linux-x86_64\.deb$")
LIMIT = 2 * 1024 ** 3
LOG = "/var/log/velk-zorv-root.log"
NOT_OURS = "Only Zorvo package updates can run with administrator rights here."


def answer(rid, code, text):
    tmp = os.path.join(DONE, "." + rid)
    with open(tmp, "w") as f:
        f.write("%d\n%s\n" % (code, text))
    os.rename(tmp, os.path.join(DONE, rid))


def log(text):
    try:
        with open(LOG, "a") as f:
            f.write(time.strftime("%F %T") + " " + text + "\n")
    except OSError:
        pass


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


def handle(items):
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
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        run = subprocess.run(["apt-get", "-oDPkg::Lock::Timeout=120", "install", "-y", "--reinstall", copy], env=env,
                             capture_output=True, text=True, timeout=1800)
        log(("installed " if run.returncode == 0 else "failed ") + base)
        return run.returncode, (run.stdout + run.stderr)[-2000:]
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
        now = time.time()
        for name in os.listdir(DONE):
            try:
                if now - os.lstat(os.path.join(DONE, name)).st_mtime > 3600:
                    os.unlink(os.path.join(DONE, name))
            except OSError:
                pass
        for name in sorted(os.listdir(REQ)):
            if name.startswith(".") or not NAME.fullmatch(name):
                continue
            path = os.path.join(REQ, name)
            try:
                st = os.lstat(path)
                ok = stat.S_ISREG(st.st_mode) and st.st_uid in (0, 31337) and st.st_size <= 65536
                data = b""
                if ok:
                    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
                    try:
                        data = os.read(fd, 65537)
                    finally:
                        os.close(fd)
                os.unlink(path)
                if not ok:
                    answer(name, 127, "Update check failed: bad request")
                    continue
                items = [p.decode("utf-8", "replace") for p in data.split(b"\0") if p]
                code, text = handle(items)
            except Exception as e:  # every request gets an answer
                code, text = 127, "Update check failed: %s" % e
            answer(name, code, text)
        time.sleep(0.5)


if __name__ == "__main__":
    main()
