#include "code/agent/git_settings.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "code/mod/sandbox.hpp"
#include "code/mod/store.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"

namespace velk::code::agent {
namespace {

using helpers::shell_quote;

// The listing runs as one Python program in the sandbox (the sandbox's own runner is Python): a
// shell with a process per file is far slower on a busy machine. Each entry is a line: how it was
// found, the path's hex, the type and, for a file, "x" or "-" and the content's hex (a link: the
// target's hex). Files above 64 KiB are kept as a digest only: they cannot be put back, so a call
// is asked about before it runs. Listings stop after 200 finds (a walk after 1000) with an "o"
// entry. Python runs isolated (-I) from its absolute path: nothing the sandbox user put in the
// home (a start-up file, a program earlier on PATH) runs in the reader.
// h: a hooks folder's entries; i: the info folder's (but "refs", which "git gc" writes for
// dumb servers); t: ".gitattributes" of the tree (the repository's own folder and
// node_modules left out); m: the configurations of submodules and worktrees ("config",
// "config.worktree", "commondir", "gitdir") and their hooks and info folders. An included file's
// own includes are followed too.
constexpr std::string_view kLister = R"PY(
import hashlib, os, stat, subprocess, sys
out = []
def ent(found, p):
    x = p.hex()
    try:
        st = os.lstat(p)
    except FileNotFoundError:
        out.append('%s %s a' % (found, x)); return
    except OSError:
        out.append('%s %s o' % (found, x)); return
    m = st.st_mode
    if stat.S_ISLNK(m):
        out.append('%s %s l %s' % (found, x, os.readlink(p).hex()))
    elif stat.S_ISDIR(m):
        out.append('%s %s d' % (found, x))
    elif stat.S_ISREG(m):
        try:
            fd = os.open(p, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            with os.fdopen(fd, 'rb') as f:
                data = f.read(65537)
        except OSError:
            out.append('%s %s o' % (found, x)); return
        if len(data) > 65536:
            h = hashlib.sha256(data)
            with open(p, 'rb') as f:
                f.seek(65537)
                for chunk in iter(lambda: f.read(1 << 20), b''): h.update(chunk)
            out.append('%s %s b %s' % (found, x, h.hexdigest()))
        else:
            out.append('%s %s f %s%s' % (found, x, 'x' if m & stat.S_IXUSR else '-', data.hex()))
    else:
        out.append('%s %s o' % (found, x))
def canon(p):
    try:
        return os.path.realpath(p) if os.path.isdir(p) else None
    except OSError:
        return None
def lst(kind, root):
    ent('D' + kind, root)
    if os.path.islink(root) or not os.path.isdir(root): return
    found, tag, bound = [], 'L%s%s' % (kind, root.hex()), 1000 if kind in ('t', 'm') else 200
    try:
        if kind in ('h', 'i'):
            found = [os.path.join(root, n) for n in sorted(os.listdir(root)) if kind == 'h' or n != b'refs'][:bound + 1]
        else:
            dev = os.lstat(root).st_dev
            for top, dirs, files in os.walk(root):
                depth = top[len(root):].count(b'/')
                if kind == 't':
                    dirs[:] = sorted(d for d in dirs if d not in (b'.git', b'node_modules') and os.lstat(os.path.join(top, d)).st_dev == dev)
                    names = [n for n in files if n == b'.gitattributes']
                else:
                    dirs[:] = sorted(d for d in dirs if d not in (b'objects', b'refs', b'logs')) if depth < 5 else []
                    whole = os.path.basename(top) in (b'hooks', b'info') and top != root
                    names = [n for n in files if (whole and n != b'refs') or n in (b'config', b'config.worktree', b'commondir', b'gitdir')]
                found += [os.path.join(top, n) for n in sorted(names)]
                if len(found) > bound: break
    except OSError:
        out.append('O %s o' % (root + b'/').hex()); return
    for k, f in enumerate(found):
        if k == bound:
            out.append('O %s o' % (root + b'/').hex()); break
        ent(tag, f)
def first_line(p):
    try:
        with open(p, 'rb') as f:
            return f.read(4096).split(b'\n')[0].rstrip(b'\r')
    except OSError:
        return b''
def main():
    p = canon(bytes.fromhex(sys.argv[1]))
    if p is None:
        sys.exit('no project folder')
    dotgit = os.path.join(p, b'.git')
    ent('F', dotgit)
    g = None
    if os.path.isdir(dotgit):
        g = canon(dotgit)
    elif os.path.isfile(dotgit):
        line = first_line(dotgit)
        if line.startswith(b'gitdir:'):
            g = canon(os.path.join(p, line[7:].strip()))
    if g:
        for n in (b'config', b'config.worktree', b'commondir'): ent('F', os.path.join(g, n))
        c = g
        if os.path.isfile(os.path.join(g, b'commondir')):
            c = canon(os.path.join(g, first_line(os.path.join(g, b'commondir')))) or g
        if c != g: ent('F', os.path.join(c, b'config'))
        lst('h', os.path.join(c, b'hooks'))
        lst('i', os.path.join(c, b'info'))
        lst('m', os.path.join(c, b'modules')); lst('m', os.path.join(c, b'worktrees'))
        todo = [os.path.join(g, b'config'), os.path.join(c, b'config'), os.path.join(g, b'config.worktree')]
        seen = 0
        while todo and seen < 50:
            f = todo.pop(0)
            seen += 1
            if not os.path.isfile(f): continue
            try:
                r = subprocess.run(['/usr/bin/git', 'config', '--file', f, '--null', '--get-regexp',
                                    r'^(include|includeif\..*)\.path$|^core\.hookspath$'],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=20).stdout
            except (OSError, subprocess.SubprocessError):
                r = b''
            for item in r.split(b'\0')[:50]:
                key, _, v = item.partition(b'\n')
                if not v: continue
                if v.startswith(b'~/'): v = os.path.join(os.path.expanduser(b'~'), v[2:])
                if key == b'core.hookspath':
                    lst('h', os.path.realpath(os.path.join(p, v)))
                else:
                    # An included file may include others in turn: each is read as the first was.
                    inc = os.path.realpath(os.path.join(os.path.dirname(f), v))
                    ent('R', inc)
                    todo.append(inc)
    ent('F', os.path.join(p, b'.gitmodules'))
    lst('t', p)
    for x in sys.argv[2:]: ent('X', bytes.fromhex(x))
    out.append('END')
    sys.stdout.write('\n'.join(out) + '\n')
main()
)PY";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unhex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<GitEntry> read_entry(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t sp = line.find(' ', at);
    const std::size_t end = sp == std::string_view::npos ? line.size() : sp;
    fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 3 || fields.size() > 4 || fields[0].empty() || fields[2].size() != 1) return std::nullopt;
  GitEntry e;
  e.found = std::string(fields[0]);
  auto path = unhex(fields[1]);
  if (!path || !path->starts_with('/')) return std::nullopt;
  e.path = std::move(*path);
  e.type = fields[2][0];
  const std::string_view data = fields.size() == 4 ? fields[3] : std::string_view();
  switch (e.type) {
    case 'd': case 'a': case 'o':
      if (!data.empty()) return std::nullopt;
      break;
    case 'b':
      e.data = std::string(data);
      break;
    case 'l': {
      auto target = unhex(data);
      if (!target) return std::nullopt;
      e.data = std::move(*target);
      break;
    }
    case 'f': {
      if (data.empty() || (data[0] != 'x' && data[0] != '-')) return std::nullopt;
      auto bytes = unhex(data.substr(1));
      if (!bytes) return std::nullopt;
      e.data = std::string(1, data[0]) + *bytes;
      break;
    }
    default:
      return std::nullopt;
  }
  return e;
}

// Bytes as a printf format that prints exactly them: letters and digits as they are, every
// other byte as a three-digit octal escape.
std::string printf_format(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
    else out += fmt::format("\\{:03o}", c);
  }
  return out;
}

bool under(std::string_view root, std::string_view path) {
  return path.size() > root.size() && path.starts_with(root) && (root == "/" || path[root.size()] == '/');
}

}  // namespace

bool GitSettings::restorable() const {
  return std::none_of(entries.begin(), entries.end(),
                      [](const auto& kv) { return kv.second.type == 'b' || kv.second.type == 'o'; });
}

std::string git_settings_script(std::string_view project, const std::vector<std::string>& extra) {
  auto hex = [](std::string_view bytes) {
    std::string h;
    for (unsigned char c : bytes) h += fmt::format("{:02x}", c);
    return h;
  };
  std::string script = "cd / || exit 1\nexec /usr/bin/python3 -I -c " + shell_quote(kLister) + " " + hex(project);
  for (const auto& x : extra) script += " " + hex(x);
  return script + "\n";
}

std::optional<GitSettings> read_git_settings(std::string_view output) {
  GitSettings s;
  bool ended = false;
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (ended) return std::nullopt;
    if (line == "END") {
      ended = true;
      continue;
    }
    auto e = read_entry(line);
    if (!e) return std::nullopt;
    // The first sighting of a path stands: the caller's own paths come last.
    s.entries.emplace(e->path, std::move(*e));
  }
  if (!ended) return std::nullopt;
  return s;
}

std::optional<GitSettings> take_git_settings(Sandbox& sandbox, std::string_view project,
                                             const std::vector<std::string>& extra, GitReading* how) {
  // Read on the host, the call's step needs no sandbox run of its own before and after.
  if (auto folder = sandbox.host_folder())
    if (auto seen = read_git_settings_on_host(*folder, project, extra, how ? &how->folders : nullptr)) {
      if (how) how->by_host = true;
      return seen;
    }
  if (how) {
    how->by_host = false;
    how->folders.clear();
  }
  auto out = sandbox_sh(sandbox, git_settings_script(project, extra), 60);
  if (!out) return std::nullopt;
  return read_git_settings(*out);
}

namespace {

// The changes of git_changes; with `all`, every entry of `want` is written and every listing
// root made afresh, whatever `now` says (a reading that failed).
std::vector<GitEntry> changes_to(const GitSettings& want, const GitSettings& now, bool all) {
  std::vector<GitEntry> out;
  // A folder put back in place of something else gets everything kept in it; what lies under
  // something that is not a folder in `want` follows from that entry and is never written. A
  // listing root whose listing now runs past its bound is made afresh, what stands there moved
  // aside whole.
  std::vector<std::string> remade, beside, renewed;
  for (const auto& [path, w] : want.entries) {
    auto it = now.entries.find(path);
    const char now_type = it == now.entries.end() ? 'a' : it->second.type;
    if (w.type == 'd' && w.found.starts_with('D')) {
      auto cut = now.entries.find(path + "/");
      if (all || (cut != now.entries.end() && cut->second.type == 'o' && !want.entries.count(path + "/")))
        renewed.push_back(path);
    }
    if (w.type == 'd' && (now_type != 'd' || all)) remade.push_back(path);
    if (w.type != 'd') beside.push_back(path);
  }
  remade.insert(remade.end(), renewed.begin(), renewed.end());
  auto below = [](const std::vector<std::string>& roots, const std::string& path) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return under(r, path); });
  };
  for (const auto& [path, w] : want.entries) {
    if (below(beside, path)) continue;
    if (std::find(renewed.begin(), renewed.end(), path) != renewed.end()) {
      GitEntry fresh = w;
      fresh.data = "renew";
      out.push_back(std::move(fresh));
      continue;
    }
    auto it = now.entries.find(path);
    const bool same = it == now.entries.end() ? w.type == 'a' : w.same_as(it->second);
    if (all || !same || (w.type != 'a' && below(remade, path))) out.push_back(w);
  }
  // Found now by a listing whose root `want` listed too, without it: it must go.
  for (const auto& [path, n] : now.entries) {
    if (want.entries.count(path) || n.type == 'a' || n.found.size() < 2 || n.found[0] != 'L') continue;
    auto root = unhex(std::string_view(n.found).substr(2));
    if (!root) continue;
    auto r = want.entries.find(*root);
    if (r == want.entries.end() || r->second.found != std::string("D") + n.found[1] || !under(*root, path)) continue;
    if (below(renewed, path)) continue;  // went aside with its folder
    GitEntry gone;
    gone.found = n.found;
    gone.path = path;
    gone.type = 'a';
    out.push_back(std::move(gone));
  }
  // Parents before what lies in them.
  std::sort(out.begin(), out.end(), [](const GitEntry& a, const GitEntry& b) { return a.path < b.path; });
  return out;
}

}  // namespace

std::vector<GitEntry> git_changes(const GitSettings& want, const GitSettings& now) {
  return changes_to(want, now, false);
}

std::vector<GitEntry> git_restore_all(const GitSettings& want) { return changes_to(want, GitSettings{}, true); }

std::string put_back_script(const std::vector<GitEntry>& changes, std::string_view held) {
  std::string script = "S=" + shell_quote(held) + "\n";
  // Every write goes to a folder reached without a link, so none can carry it elsewhere.
  script +=
      "ck() { d=$(dirname -- \"$1\"); mkdir -p -- \"$d\" 2>/dev/null; "
      "[ \"$(cd -P -- \"$d\" 2>/dev/null && pwd)\" = \"$d\" ] || { printf 'a folder on the way to %s is a link or "
      "missing\\n' \"$1\" >&2; exit 3; }; }\n";
  // What stands in the way: a folder is moved aside (its name printed as hex), anything else removed.
  script +=
      "gv() { if [ -d \"$1\" ] && [ ! -L \"$1\" ]; then mv -- \"$1\" \"$1.velk-held-$S\" || exit 3; "
      "printf 'H%s\\n' \"$(printf %s \"$1.velk-held-$S\" | od -An -v -tx1 | tr -d ' \\n')\"; "
      "elif [ -e \"$1\" ] || [ -L \"$1\" ]; then rm -f -- \"$1\" || exit 3; fi; }\n";
  for (const auto& c : changes) {
    const std::string p = shell_quote(c.path);
    switch (c.type) {
      case 'a':
        script += fmt::format("if [ -e {0} ] || [ -L {0} ]; then ck {0}; gv {0}; fi\n", p);
        break;
      case 'd':
        if (c.data == "renew") script += fmt::format("ck {0}; gv {0}; mkdir -- {0} || exit 3\n", p);
        else script += fmt::format("ck {0}; if [ -L {0} ] || [ ! -d {0} ]; then gv {0}; mkdir -- {0} || exit 3; fi\n", p);
        break;
      case 'l':
        script += fmt::format("ck {0}; gv {0}; ln -s -- {1} {0} || exit 3\n", p, shell_quote(c.data));
        break;
      case 'f': {
        const bool exec = !c.data.empty() && c.data[0] == 'x';
        const std::string_view bytes = std::string_view(c.data).substr(c.data.empty() ? 0 : 1);
        script += fmt::format("ck {0}; if [ -L {0} ] || {{ [ -e {0} ] && [ ! -f {0} ]; }}; then gv {0}; fi\n", p);
        script += fmt::format("printf '{}' > {} || exit 3\nchmod {} {} || exit 3\n", printf_format(bytes), p,
                              exec ? "+x" : "-x", p);
        break;
      }
      default:
        script += fmt::format("printf 'cannot put back %s\\n' {} >&2; exit 3\n", p);
    }
  }
  script += "echo END\n";
  return script;
}

std::expected<std::vector<std::string>, std::string> put_back(Sandbox& sandbox, const std::vector<GitEntry>& changes) {
  auto out = sandbox_sh(sandbox, put_back_script(changes, new_id().substr(0, 8)), 60);
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> held;
  bool ended = false;
  for (auto line : helpers::split_on(*out, "\n")) {
    if (line == "END") ended = true;
    if (line.starts_with('H'))
      if (auto name = unhex(line.substr(1))) held.push_back(std::move(*name));
  }
  if (!ended) return std::unexpected(std::string("the sandbox's answer was cut short"));
  return held;
}

}  // namespace velk::code::agent
