#!/usr/bin/env python3
"""Writes THIRD_PARTY_NOTICES.txt for the built program: the licence texts of the Debian packages
whose libraries it links (read from its NEEDED entries) or whose headers it compiles in, and of the
npm packages the front end bundles (its dependencies, followed through theirs).

usage: third_party_notices.py PROGRAM FRONTEND_DIR OUT [HEADER_PACKAGE ...]
"""
import json
import os
import subprocess
import sys


def needed_libraries(program):
    out = subprocess.run(["objdump", "-p", program], check=True, capture_output=True, text=True).stdout
    return [line.split()[1] for line in out.splitlines() if line.strip().startswith("NEEDED")]


def library_paths():
    out = subprocess.run(["ldconfig", "-p"], check=True, capture_output=True, text=True).stdout
    paths = {}
    for line in out.splitlines()[1:]:
        if "=>" not in line:
            continue
        name = line.strip().split()[0]
        paths.setdefault(name, line.split("=>")[1].strip())
    return paths


def owning_packages(paths):
    """The Debian package of each library path, asked of dpkg in one call (it reads its whole
    database every time)."""
    # Debian 12 merges /lib into /usr/lib; dpkg knows a file under one of the names.
    names = {}
    for path in paths:
        forms = {path, os.path.realpath(path)}
        for p in list(forms):
            forms.add(p[len("/usr"):] if p.startswith("/usr/lib/") else "/usr" + p if p.startswith("/lib/") else p)
        names[path] = forms
    every = sorted(set().union(*names.values())) if names else []
    run = subprocess.run(["dpkg", "-S"] + every, capture_output=True, text=True)
    owner = {}
    for line in run.stdout.splitlines():
        package, _, file = line.partition(": ")
        owner[file.strip()] = package.split(",")[0].split(":")[0].strip()
    found = set()
    for path, forms in names.items():
        hits = [owner[f] for f in sorted(forms) if f in owner]
        if not hits:
            raise SystemExit(f"third_party_notices: no Debian package owns {path}")
        found.add(hits[0])
    return found


def debian_versions(packages):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Version}\n"] + sorted(packages),
                         capture_output=True, text=True).stdout
    return dict(line.split(" ", 1) for line in out.splitlines() if " " in line)


def debian_notice(package, version):
    copyright_file = f"/usr/share/doc/{package}/copyright"
    try:
        with open(copyright_file, encoding="utf-8", errors="replace") as f:
            text = f.read().strip()
    except OSError:
        raise SystemExit(f"third_party_notices: {copyright_file} is missing")
    return f"{package} {version} (Debian package)\n\n{text}\n"


def npm_packages(frontend):
    """(name, folder) of every runtime dependency, nested installs first, each once."""
    seen = {}

    def visit(name, parent_folder):
        for base in (os.path.join(parent_folder, "node_modules"), os.path.join(frontend, "node_modules")):
            folder = os.path.join(base, name)
            if os.path.isfile(os.path.join(folder, "package.json")):
                break
        else:
            raise SystemExit(f"third_party_notices: npm package {name} is not installed (run scripts/install-deps)")
        key = (name, folder)
        if key in seen:
            return
        with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
            meta = json.load(f)
        seen[key] = meta
        for dep in sorted(meta.get("dependencies", {})):
            visit(dep, folder)

    with open(os.path.join(frontend, "package.json"), encoding="utf-8") as f:
        for dep in sorted(json.load(f).get("dependencies", {})):
            visit(dep, frontend)
    return seen


def npm_notice(name, folder, meta):
    licence = meta.get("license", "")
    if isinstance(licence, dict):
        licence = licence.get("type", "")
    texts = []
    for entry in sorted(os.listdir(folder)):
        if entry.lower().startswith(("license", "licence", "copying", "notice")):
            path = os.path.join(folder, entry)
            if os.path.isfile(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    texts.append(f.read().strip())
    body = "\n\n".join(texts) if texts else f"Licence: {licence or 'see the package'}"
    return f"{name} {meta.get('version', '')} (npm package, {licence or 'licence unstated'})\n\n{body}\n"


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    program, frontend, out = sys.argv[1], sys.argv[2], sys.argv[3]
    paths = library_paths()
    packages = set(sys.argv[4:])
    libraries = needed_libraries(program)
    for lib in libraries:
        if lib not in paths:
            raise SystemExit(f"third_party_notices: {lib} is not in the linker cache")
    packages |= owning_packages([paths[lib] for lib in libraries])
    parts = ["VELK uses the following third-party software. Their licences follow.\n"]
    versions = debian_versions(packages)
    parts += [debian_notice(p, versions.get(p, "")) for p in sorted(packages)]
    npm = npm_packages(frontend)
    parts += [npm_notice(name, folder, meta) for (name, folder), meta in sorted(npm.items())]
    separator = "\n" + "=" * 78 + "\n\n"
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(separator.join(parts))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
