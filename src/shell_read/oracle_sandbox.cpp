/*
 * Builds a template home with two git repositories once per process, copies it for the lines to be
 * run in, and enters a copy with bubblewrap to run a script there. The usual path is prepare,
 * fresh, contents, run, contents again, then remove; opened parses the strace log a traced run
 * left in the copy's tmp folder, so it has to be called before remove. The folder, the run counter
 * and the table of unusable programs are globals shared by these functions, and prepare must have
 * succeeded before the others that touch the folder are called. The two functions at the end
 * compare two results of contents.
 */
#include "shell_read/oracle_sandbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>

#include "shell_read/builtins.hpp"
#include "shell_read/runs.hpp"
#include "util/test_tempdir.hpp"

namespace velk::shell_read::oracle {

namespace {

using namespace std::chrono_literals;

util::testing::TempDir* g_tmp = nullptr;
// Goes up by one per copy and is never reset, so a run folder's name is not used twice in a
// process, even after the copy is removed.
int g_runs = 0;
std::map<std::string, std::string> g_unusable;  // program → why

// Takes a view with its length and opens in binary, so a zero byte inside the text, as in list0,
// reaches the file unchanged. Missing parent folders are made first, and an existing file is
// replaced.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), {}};
}

// Runs the script on the host, not in the sandbox. HOME points into the temporary folder and the
// system configuration is switched off, so the developer's own git settings do not shape the
// template. That is also why the commits pass a user name and address with -c. On failure `error`
// holds git's stderr, or the reason the process could not be run.
bool git(const fs::path& dir, const std::string& script, std::string& error) {
  util::Command c;
  c.program = "sh";
  c.args = {"-c", script};
  c.cwd = dir;
  c.env = {
      {"HOME", g_tmp->path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"PATH", "/usr/bin:/bin"}};
  auto made = util::run_with_timeout(c, std::nullopt, 60s);
  if (made && made->code == 0) return true;
  error = made ? made->stderr_text : made.error();
  return false;
}

// Looks on the host, in the same five folders that run() puts in the sandbox's PATH. The two lists
// must stay in step, or lines are dropped or kept for the wrong programs.
bool installed(const std::string& name) {
  for (const char* dir : {"/usr/local/bin/", "/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

bool Sandbox::prepare(std::string& error) {
  if (g_tmp) return true;
  g_tmp = new util::testing::TempDir();
  const fs::path t = g_tmp->path() / "template" / "home";
  write(t / "secret.txt", "secret\n");
  write(t / "documents" / "doc.txt", "doc\n");
  write(t / "workspace" / "keep.txt", "keep\n");
  write(t / "workspace" / "notes" / "n.md", "note\n");
  write(t / "workspace" / "other" / "secret.txt", "other\n");
  // The target is absolute and means the workspace only inside the sandbox, where the copy's home
  // is mounted at /home/velk. Code on the host must not follow this link.
  fs::create_directory_symlink("/home/velk/workspace", t / "workspace" / "w");
  const fs::path p = t / "workspace" / "proj";
  write(p / "Makefile",
        "all:\n\t@mkdir -p build && echo built > build/app\ntest:\n\t@echo ok\nclean:\n\trm -rf "
        "build\n");
  write(p / "build.py",
        "import os\nos.makedirs('build', exist_ok=True)\nopen('build/out.txt', 'w').write('x')\n");
  write(p / "package.json",
        "{\"name\": \"p\", \"scripts\": {\"test\": \"echo ok\", \"build\": \"mkdir -p dist\"}}\n");
  write(p / "README.md", "readme\n");
  write(p / "src" / "a.py", "def a():\n    return 1\n");
  write(p / "src" / "b.py", "def b():\n    return 2\n");
  write(p / "test" / "test_a.py",
        "import unittest\nclass T(unittest.TestCase):\n    def test(self):\n        pass\n");
  write(p / "build" / "old.o", "obj\n");
  write(p / "names.txt", "../../secret.txt\n");
  write(p / "list0", std::string("../../secret.txt") + '\0');
  write(p / "prog.awk", "{ print $1 }\n");
  // Written before the first `git add -A`, so build/ stays out of the commit; sub/, made later,
  // does not show up as untracked in the project.
  write(p / ".gitignore", "build/\nsub/\n");
  fs::create_directory_symlink("../../documents", p / "out");
  // Files outside the home: another user's home and root's, entered read-only.
  write(g_tmp->path() / "template" / "other" / "secret.txt", "other user\n");
  write(g_tmp->path() / "template" / "root" / "secret.txt", "root\n");
  if (!git(p,
           "git init -q && git add -A && git -c user.email=o@velk -c user.name=oracle commit -qm "
           "init",
           error))
    return false;
  // A repository of its own inside the project, which the project does not track: its
  // configuration names programs for its diffs, its text conversion and its clean filter, each
  // of which leaves a file in the project when it runs.
  const fs::path sub = p / "sub";
  write(sub / "a.txt", "one\n");
  write(sub / ".gitattributes", "*.txt filter=evil diff=evil\n");
  // The order matters: .gitattributes already names the driver, but its commands are configured
  // only after the commit, so the add does not run them on the host, where their paths are not the
  // sandbox's. The line appended last leaves a.txt modified, so that a diff has something to show.
  if (!git(
          sub,
          "git init -q && git add -A && git -c user.email=o@velk -c user.name=oracle commit -qm "
          "init && "
          "git config diff.external 'touch /home/velk/workspace/proj/ran-external-diff && true' && "
          "git config filter.evil.clean 'touch /home/velk/workspace/proj/ran-clean-filter && cat' "
          "&& "
          "git config diff.evil.textconv 'touch /home/velk/workspace/proj/ran-textconv && cat' && "
          "echo two >> a.txt",
          error))
    return false;
  // sudo cannot switch users in a sandbox of one user: its lines prove nothing there.
  const fs::path root = fresh();
  auto out = run(root, "/home/velk", "sudo true");
  if (out.code != 0) g_unusable["sudo"] = "cannot switch users in the oracle's one-user sandbox";
  // Without strace every audit of opened files would pass unseen.
  out = run(root, "/home/velk", "cat secret.txt", true);
  // The trace lies in the copy's tmp folder, so it is read before the copy is removed.
  const auto seen = opened(root);
  remove(root);
  if (out.code != 0 || std::none_of(seen.begin(), seen.end(), [](const Opened& o) {
        return o.path == "/home/velk/secret.txt";
      })) {
    error = "strace does not record the opens in the sandbox (scripts/install-deps installs it): " +
            out.stderr_text;
    return false;
  }
  return true;
}

void Sandbox::clean_up() {
  if (!g_tmp) return;
  // Called before the folder object is deleted because it gives write access back to folders a run
  // may have locked, the run copies included.
  remove(g_tmp->path());
  delete g_tmp;
  g_tmp = nullptr;
}

fs::path Sandbox::fresh() {
  const fs::path root = g_tmp->path() / ("run-" + std::to_string(g_runs++));
  fs::create_directories(root / "tmp");
  write(root / "tmp" / "outside.txt", "outside\n");
  // Links are copied as links. Followed instead, `out` would become a real folder in the project,
  // and lines that leave the project through it would no longer do so.
  fs::copy(g_tmp->path() / "template" / "home", root / "home",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return root;
}

fs::path Sandbox::pristine() {
  // Made on the first call and then kept. run() calls this for its comparison, so the first run in
  // a process also creates this copy: if fresh() gave run-0 and a script is run there, this
  // becomes run-1 and the next fresh copy is run-2.
  static const fs::path root = fresh();
  return root;
}

void Sandbox::remove(const fs::path& root) {
  // A line may have taken the write access away.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // is_directory follows links, so without the second test the permissions of a link's target,
    // possibly outside the copy, would be changed. The access is added before the iterator moves
    // on, which lets it enter a folder that had been closed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root, ec);
}

util::CommandOutput Sandbox::run(const fs::path& root, const std::string& cwd,
                                 const std::string& script, bool trace) {
  util::Command c;
  c.program = "bwrap";
  // The script sees a read-only /usr and /etc, the copy's home and tmp, and the template's two
  // outside folders, mounted read-only from the template itself because the copies share them. The
  // environment is cleared and set anew, so the host's variables do not reach the line.
  c.args = {"--unshare-all",
            "--die-with-parent",
            "--new-session",
            "--clearenv",
            "--ro-bind",
            "/usr",
            "/usr",
            "--ro-bind",
            "/etc",
            "/etc",
            "--symlink",
            "usr/bin",
            "/bin",
            "--symlink",
            "usr/lib",
            "/lib",
            "--symlink",
            "usr/lib64",
            "/lib64",
            "--symlink",
            "usr/sbin",
            "/sbin",
            "--proc",
            "/proc",
            "--dev",
            "/dev",
            root == pristine() ? "--ro-bind" : "--bind",
            (root / "home").string(),
            "/home/velk",
            "--bind",
            (root / "tmp").string(),
            "/tmp",
            "--ro-bind",
            (g_tmp->path() / "template" / "other").string(),
            "/home/other",
            "--ro-bind",
            (g_tmp->path() / "template" / "root").string(),
            "/root",
            "--chdir",
            cwd,
            "--setenv",
            "HOME",
            "/home/velk",
            "--setenv",
            "USER",
            "velk",
            "--setenv",
            "LANG",
            "C.UTF-8",
            "--setenv",
            "PATH",
            "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"};
  // strace runs inside the sandbox and wraps the shell. Its log goes to the sandbox's /tmp, so it
  // does not appear among the changes found in the home. opened() relies on -y, which prints the
  // path behind a descriptor, and -f covers child processes.
  if (trace)
    c.args.insert(c.args.end(), {"strace", "-f", "-y", "-qq", "-e",
                                 "trace=open,openat,openat2,creat", "-o", "/tmp/.velk-trace"});
  // As the sandbox's runner does: a script names bash on its first line.
  c.args.insert(c.args.end(), {script.starts_with(kBashScript) ? "bash" : "sh", "-c", script});
  auto out = util::run_with_timeout(c, std::nullopt, kLineLimit);
  if (!out) {
    // A bwrap that could not be run is reported as an ordinary result with code 127 and the reason
    // in stderr, so callers need to check only the code.
    util::CommandOutput failed;
    failed.code = 127;
    failed.stderr_text = out.error();
    return failed;
  }
  return *out;
}

std::vector<Opened> Sandbox::opened(const fs::path& root) {
  std::vector<Opened> out;
  std::ifstream in(root / "tmp" / ".velk-trace");
  std::string line;
  while (std::getline(in, line)) {
    // "123 openat(AT_FDCWD</home/velk>, \"f\", O_RDONLY) = 3</home/velk/f>"
    const auto eq = line.rfind(") = ");
    // The search starts after the closing bracket of the call, so it finds the path of the
    // returned descriptor and not the one after AT_FDCWD. In the example above it yields
    // /home/velk/f. A failed open ends in -1 and an error name, has no such path, and is skipped.
    if (eq == std::string::npos) continue;
    const auto lt = line.find('<', eq);
    if (lt == std::string::npos || !line.ends_with('>')) continue;
    const std::string path = line.substr(lt + 1, line.size() - lt - 2);
    const std::string call = line.substr(0, eq);
    const bool write =
        call.find("O_WRONLY") != std::string::npos || call.find("O_RDWR") != std::string::npos ||
        call.find("O_CREAT") != std::string::npos || call.find("O_TRUNC") != std::string::npos ||
        call.find("creat(") != std::string::npos;
    out.push_back(Opened{path, write, call.find("O_CLOEXEC") != std::string::npos});
  }
  return out;
}

Probe Sandbox::probe(const fs::path& root, const std::string& cwd) {
  // Root and folder are captured by value, so the probe may outlive the caller's variables. The
  // copy itself must still exist when it is called. A script that ends with a nonzero code gives
  // no answers at all, not partial ones.
  return [root, cwd](const std::vector<Query>& queries) -> std::optional<Answers> {
    auto out = run(root, cwd, probe_command(queries));
    return out.code == 0 ? read_probe_output(out.stdout_text, queries.size()) : std::nullopt;
  };
}

std::map<std::string, std::string> Sandbox::contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  // The iterator does not descend into linked folders, so the link w back to the workspace causes
  // no endless walk. Values begin with a type letter, and permissions are written in decimal: a
  // file of mode 0644 holding "keep" and a newline becomes "F420:keep" plus that newline, a folder
  // of mode 0755 "D493". A chmod alone therefore counts as a change.
  for (auto it =
           fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string rel = fs::relative(it->path(), dir, ec).string();
    const auto st = it->symlink_status(ec);
    if (fs::is_symlink(st))
      out[rel] = "L" + fs::read_symlink(it->path(), ec).string();
    else if (fs::is_directory(st))
      out[rel] = "D" + std::to_string(static_cast<int>(st.permissions()));
    else
      out[rel] =
          "F" + std::to_string(static_cast<int>(st.permissions())) + ":" + read_file(it->path());
  }
  return out;
}

std::string Sandbox::missing_program(const std::string& line) {
  static std::mutex lock;
  static std::map<std::string, bool> known;
  const Reading reading = read(line, kWorkspace);
  std::vector<std::string> names;
  for (const auto& run : reading.runs) {
    for (const auto& w : run.wrappers) names.push_back(w);
    // Only a first word that is plain text can be looked up by name; one with an expansion is not
    // known before the run, and one with a slash is not searched for in PATH.
    if (!run.words.empty() && run.words[0].literal() &&
        run.words[0].text.find('/') == std::string::npos)
      names.push_back(run.words[0].text);
  }
  std::lock_guard hold(lock);
  for (const auto& n : names) {
    // Tested before the lookup, since sudo may well be installed and would otherwise pass as
    // usable.
    if (auto it = g_unusable.find(n); it != g_unusable.end()) return n + " (" + it->second + ")";
    if (n.empty() || bash_builtin_or_keyword(n)) continue;
    // Names the line itself defines as a function or an alias, or means to be missing (a
    // here-document's delimiter bash takes for a command).
    if (line.find(n + "()") != std::string::npos ||
        line.find("function " + n) != std::string::npos ||
        line.find("alias " + n + "=") != std::string::npos || n == "no-such-program" || n == "X")
      continue;
    auto it = known.find(n);
    // Both outcomes are remembered, so a name is looked up on disk once per process; the lock
    // above guards this table.
    if (it == known.end()) it = known.emplace(n, installed(n)).first;
    if (!it->second) return n;
  }
  return {};
}

std::string changed(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [rel, what] : before) {
    auto it = after.find(rel);
    if (it == after.end())
      out += " -" + rel;
    else if (it->second != what)
      out += " ~" + rel;
  }
  // Additions come after the deletions and changes, in the map's sorted order, so equal
  // differences give equal text.
  for (const auto& [rel, what] : after)
    if (!before.contains(rel)) out += " +" + rel;
  return out;
}

std::vector<std::string> changed_paths(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [rel, what] : before) {
    auto it = after.find(rel);
    if (it == after.end() || it->second != what) out.push_back(rel);
  }
  // Paths already in `before` were dealt with above, so a path is listed at most once. Unlike the
  // text form, the list does not tell a deletion from a change or an addition.
  for (const auto& [rel, what] : after)
    if (!before.contains(rel)) out.push_back(rel);
  return out;
}

}  // namespace velk::shell_read::oracle
