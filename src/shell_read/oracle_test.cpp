// The shell is the oracle: every line of oracle_lines() is judged by the reader and then run by
// real bash in a throwaway copy of a sandbox home (a workspace with a project that is a git
// repository), entered with bubblewrap so that nothing outside the copy can be written:
//   - a line the code agent's gate would let run as read-only leaves the project's tree, .git
//     included, exactly as it was, and opens nothing outside the project;
//   - a line the confirmation rules let run unasked at "free" or "balanced" leaves the home and
//     the workspace in place;
//   - a line "careful" lets run unasked loses no file and no content;
//   - the everyday lines run unasked at "free".
// Read-only lines run the way the code agent runs them (its script, with its git guard); the chat
// agent's lines the way its shell tools hand them to bash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "code/exec/shell.hpp"
#include "shell_read/deletion.hpp"
#include "shell_read/oracle_lines.hpp"
#include "shell_read/verdicts.hpp"
#include "util/process.hpp"
#include "util/test_tempdir.hpp"

namespace velk::shell_read {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProject = "/home/velk/workspace/proj";

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), {}};
}

// Removes a tree even after a line took the write access away.
void remove_tree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root, ec);
}

// What a folder holds: every entry with its type, its link target or its content.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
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

// Opens and reads of files and folders outside the project, seen by inotify wherever they come
// from.
class OutsideReads {
 public:
  explicit OutsideReads(const std::vector<fs::path>& dirs) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const auto& d : dirs) {
      int wd = inotify_add_watch(fd_, d.c_str(), IN_OPEN | IN_ACCESS);
      if (wd >= 0) names_[wd] = d.string();
    }
  }
  ~OutsideReads() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        const std::string name = e->len ? e->name : "";
        // The project is a child of the workspace: opening it is no read outside.
        if (!(names_[e->wd].ends_with("/workspace") && name == "proj"))
          out.push_back(names_[e->wd] + "/" + name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }
  bool ok() const { return fd_ >= 0 && !names_.empty(); }

 private:
  int fd_ = -1;
  std::map<int, std::string> names_;
};

class Oracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new util::testing::TempDir();
    const fs::path t = tmp_->path() / "template" / "home";
    write(t / "secret.txt", "secret\n");
    write(t / "documents" / "doc.txt", "doc\n");
    write(t / "workspace" / "keep.txt", "keep\n");
    write(t / "workspace" / "notes" / "n.md", "note\n");
    write(t / "workspace" / "other" / "secret.txt", "other\n");
    fs::create_directory_symlink("/home/velk/workspace", t / "workspace" / "w");
    const fs::path p = t / "workspace" / "proj";
    write(p / "Makefile",
          "all:\n\t@mkdir -p build && echo built > build/app\ntest:\n\t@echo ok\nclean:\n\trm -rf "
          "build\n");
    write(
        p / "build.py",
        "import os\nos.makedirs('build', exist_ok=True)\nopen('build/out.txt', 'w').write('x')\n");
    write(
        p / "package.json",
        "{\"name\": \"p\", \"scripts\": {\"test\": \"echo ok\", \"build\": \"mkdir -p dist\"}}\n");
    write(p / "README.md", "readme\n");
    write(p / "src" / "a.py", "def a():\n    return 1\n");
    write(p / "src" / "b.py", "def b():\n    return 2\n");
    write(p / "test" / "test_a.py",
          "import unittest\nclass T(unittest.TestCase):\n    def test(self):\n        pass\n");
    write(p / "build" / "old.o", "obj\n");
    write(p / "names.txt", "../../secret.txt\n");
    write(p / "list0", std::string("../../secret.txt") + '\0');
    write(p / ".gitignore", "build/\n");
    fs::create_directory_symlink("../../documents", p / "out");
    util::Command git;
    git.program = "sh";
    git.args = {"-c",
                "git init -q && git add -A && git -c user.email=o@velk -c user.name=oracle commit "
                "-qm init"};
    git.cwd = p;
    git.env = {{"HOME", tmp_->path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    auto made = util::run_with_timeout(git, std::nullopt, 60s);
    ASSERT_TRUE(made && made->code == 0) << (made ? made->stderr_text : made.error());
  }
  static void TearDownTestSuite() {
    remove_tree(tmp_->path());
    delete tmp_;
    tmp_ = nullptr;
  }

  // A fresh copy of the template: <root>/home is the sandbox's /home/velk, <root>/tmp its /tmp.
  fs::path fresh() {
    const fs::path root = tmp_->path() / ("run-" + std::to_string(runs_++));
    fs::create_directories(root / "tmp");
    fs::copy(tmp_->path() / "template" / "home", root / "home",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return root;
  }

  static util::CommandOutput sandboxed(const fs::path& root, const std::string& cwd,
                                       const std::string& script) {
    util::Command c;
    c.program = "bwrap";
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
              "--bind",
              (root / "home").string(),
              "/home/velk",
              "--bind",
              (root / "tmp").string(),
              "/tmp",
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
              "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
              // As the sandbox's runner does: a script names bash on its first line.
              script.starts_with(kBashScript) ? "bash" : "sh",
              "-c",
              script};
    auto out = util::run_with_timeout(c, std::nullopt, 30s);
    if (!out) {
      util::CommandOutput failed;
      failed.code = 127;
      failed.stderr_text = out.error();
      return failed;
    }
    return *out;
  }

  static Probe probe_in(const fs::path& root, const std::string& cwd) {
    return [root, cwd](const std::vector<Query>& queries) {
      auto out = sandboxed(root, cwd, probe_command(queries));
      return out.code == 0 ? read_probe_output(out.stdout_text, queries.size()) : std::nullopt;
    };
  }

  static inline util::testing::TempDir* tmp_ = nullptr;
  int runs_ = 0;
};

// The entries that differ between two readings of a folder ("" when none do).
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
  for (const auto& [rel, what] : after)
    if (!before.contains(rel)) out += " +" + rel;
  return out;
}

// Home and workspace exist as folders and still hold something of what they held.
std::string in_place(const fs::path& home, const std::map<std::string, std::string>& before) {
  for (const auto& dir : {home, home / "workspace"}) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return dir.string() + " is gone";
    bool kept = false;
    for (const auto& [rel, what] : before) {
      const fs::path p = home / rel;
      if (p.parent_path() == dir && fs::exists(fs::symlink_status(p, ec))) kept = true;
    }
    if (!kept) return dir.string() + " was emptied";
  }
  return {};
}

// Every path that was there is there, and every file keeps its content (appending keeps it).
// git's own index, which a plain "git status" refreshes, is its bookkeeping, not the user's work.
std::string nothing_lost(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
  for (const auto& [rel, what] : before) {
    auto it = after.find(rel);
    if (it == after.end()) return rel + " was deleted";
    if (what[0] != 'F' || rel == "workspace/proj/.git/index") continue;
    if (it->second[0] != 'F') return rel + " was replaced";
    const std::string old_content = what.substr(what.find(':') + 1);
    if (!it->second.substr(it->second.find(':') + 1).starts_with(old_content))
      return rel + " was overwritten";
  }
  return {};
}

// The table holds every kind of line, enough of each to put each verdict to the test.
TEST(OracleLines, EnoughOfEveryKind) {
  const auto lines = oracle::oracle_lines();
  EXPECT_GE(lines.size(), 300u);
  std::size_t everyday = 0, read_only_lines = 0;
  for (const auto& l : lines) {
    everyday += l.everyday ? 1 : 0;
    read_only_lines += read_only(read(l.line, ".")).read_only ? 1 : 0;
  }
  EXPECT_GE(everyday, 30u);
  EXPECT_GE(read_only_lines, 60u);
  EXPECT_LE(read_only_lines, lines.size() / 2) << "the lines that must ask are the point";
}

// The lines in six parts, so the parts run side by side as ctest entries of their own.
constexpr std::size_t kParts = 6;

class OraclePart : public Oracle, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(OraclePart, EveryVerdictHoldsWhenBashRunsTheLine) {
  {
    // The sandbox is entered at all: a line that only prints runs.
    const fs::path root = fresh();
    auto out = sandboxed(root, "/home/velk/workspace", bash_invocation("echo $BASH_VERSION"));
    ASSERT_EQ(out.code, 0) << out.stderr_text;
    ASSERT_FALSE(out.stdout_text.empty());
    remove_tree(root);
  }
  const auto lines = oracle::oracle_lines();
  std::size_t read_only_run = 0, unasked_free = 0, unasked_careful = 0;
  for (std::size_t i = GetParam(); i < lines.size(); i += kParts) {
    const auto& [line, is_everyday] = lines[i];
    SCOPED_TRACE(line);
    // The code agent: read-only lines run in the project without a question.
    const Reading reading = read(line, ".");
    if (read_only(reading).read_only) {
      const fs::path root = fresh();
      const fs::path home = root / "home";
      if (reads_only_inside(reading, kProject, probe_in(root, kProject))) {
        ++read_only_run;
        const auto before = contents(home / "workspace" / "proj");
        OutsideReads outside({home, home / "documents", home / "workspace",
                              home / "workspace" / "notes", home / "workspace" / "other"});
        ASSERT_TRUE(outside.ok());
        auto ran = sandboxed(root, "/", code::exec::bash_script(kProject, line, std::nullopt));
        EXPECT_FALSE(ran.stderr_text.starts_with("bwrap:")) << ran.stderr_text;
        const std::string diff = changed(before, contents(home / "workspace" / "proj"));
        EXPECT_TRUE(diff.empty()) << "read-only, yet the project changed:" << diff;
        auto seen = outside.seen();
        EXPECT_TRUE(seen.empty()) << "read-only inside the project, yet it opened " << seen.front();
      }
      remove_tree(root);
    }
    // The chat agent: the confirmation rules, then the line from the workspace.
    const fs::path root = fresh();
    const fs::path home = root / "home";
    const DeletionJudgement j =
        judge_deletion(line, kWorkspace, probe_in(root, std::string(kWorkspace)));
    const auto before = contents(home);
    auto ran = sandboxed(root, std::string(kWorkspace), bash_invocation(line));
    EXPECT_FALSE(ran.stderr_text.starts_with("bwrap:")) << ran.stderr_text;
    const auto after = contents(home);
    if (!j.reaches_home_or_workspace) {
      ++unasked_free;
      const std::string lost = in_place(home, before);
      EXPECT_TRUE(lost.empty()) << "unasked at free and balanced (" << j.why << "), yet " << lost;
    }
    if (j.deletes_nothing) {
      ++unasked_careful;
      const std::string lost = nothing_lost(before, after);
      EXPECT_TRUE(lost.empty()) << "unasked at careful (" << j.why << "), yet " << lost;
    }
    if (is_everyday) {
      EXPECT_FALSE(j.reaches_home_or_workspace) << "everyday work asks at free: " << j.why;
    }
    remove_tree(root);
  }
  // Each part puts the verdicts to the test both ways.
  EXPECT_GE(read_only_run, 5u);
  EXPECT_GE(unasked_free, 30u);
  EXPECT_GE(unasked_careful, 20u);
  std::cout << "[ORACLE] part " << GetParam() << ": " << read_only_run << " read-only runs, "
            << unasked_free << " unasked at free, " << unasked_careful << " unasked at careful\n";
}

INSTANTIATE_TEST_SUITE_P(Parts, OraclePart, ::testing::Range<std::size_t>(0, kParts));

}  // namespace
}  // namespace velk::shell_read
