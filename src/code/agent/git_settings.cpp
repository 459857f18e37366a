#include "code/agent/git_settings.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "code/mod/sandbox.hpp"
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
// dumb servers); m: the configurations of submodules and worktrees ("config",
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
    found, tag, bound = [], 'L%s%s' % (kind, root.hex()), 1000 if kind == 'm' else 200
    try:
        if kind in ('h', 'i'):
            found = [os.path.join(root, n) for n in sorted(os.listdir(root)) if kind == 'h' or n != b'refs'][:bound + 1]
        else:
            for top, dirs, files in os.walk(root):
                depth = top[len(root):].count(b'/')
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

bool under(std::string_view root, std::string_view path) {
  return path.size() > root.size() && path.starts_with(root) && (root == "/" || path[root.size()] == '/');
}

}  // namespace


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

std::vector<GitEntry> git_changes(const GitSettings& before, const GitSettings& now) {
  std::vector<GitEntry> out;
  for (const auto& [path, b] : before.entries) {
    auto it = now.entries.find(path);
    if (it == now.entries.end()) {
      if (b.type != 'a') out.push_back(GitEntry{b.found, path, 'a', {}});
    } else if (!b.same_as(it->second)) {
      out.push_back(it->second);
    }
  }
  // Found now by a listing whose root was listed before too: new.
  for (const auto& [path, n] : now.entries) {
    if (before.entries.count(path) || n.type == 'a') continue;
    if (n.found.size() < 2 || n.found[0] != 'L') continue;
    auto root = unhex(std::string_view(n.found).substr(2));
    if (!root || !before.entries.count(*root) || !under(*root, path)) continue;
    out.push_back(n);
  }
  std::sort(out.begin(), out.end(), [](const GitEntry& a, const GitEntry& b) { return a.path < b.path; });
  return out;
}

}  // namespace velk::code::agent
