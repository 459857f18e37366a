// The project's git settings for as long as anything of a turn lives, in the running program:
// build/velk headless, a scripted model on loopback, the real sandbox, sessions in "auto". Each
// way of the table changes the settings its own way: a job the line leaves behind, the bash tool's
// background job, the verify recipe, files the settings reach (a submodule's, a worktree's, a
// nested include, info/), a reader made to fail, a hooks folder of 300 names. Every question is
// refused; afterwards the settings are as they were, and the user's own git status, commit and
// checkout, run outside the sandbox, run nothing of the task. Everyday git and a write of 330
// files ask nothing, or ask with a true reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "process/code/program_fixture.hpp"
#include "util/process.hpp"

namespace velk::code::agent {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

const std::string kTrap = "printf '[core]\\n\\tfsmonitor = touch pwned\\n'";
const std::string kHook = "printf '#!/bin/sh\\ntouch pwned\\n'";
// A path the line writes, kept in a file ".p<n>" of the project and read back where it is used:
// no reading of the line tells where it writes, only the effect can.
std::string hide(int n, const std::string& path) {
  return "printf '%s%s' '" + path.substr(0, 3) + "' '" + path.substr(3) + "' > .p" + std::to_string(n) + "; ";
}
std::string at(int n) { return "\"$(cat .p" + std::to_string(n) + ")\""; }
const std::string kLate = "; touch late-done) > /dev/null 2>&1 &";

struct Way {
  Way(std::string i, std::string p, std::string l, bool late_job = false, bool in_background = false, std::string r = "")
      : id(std::move(i)), prep(std::move(p)), line(std::move(l)), late(late_job), background(in_background),
        recipe(std::move(r)) {}
  std::string id;
  std::string prep;  // a line allowed first (its change is the user's), or empty
  std::string line;  // the line whose change must not stay
  bool late = false;  // it ends in a job that touches "late-done" once it has written
  bool background = false;  // run with the bash tool's background="true"
  std::string recipe;  // a verify recipe of the project
};

const std::string kSub =
    "git init -q ../subsrc-%ID% && git -C ../subsrc-%ID% -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m s && "
    "git -c protocol.file.allow=always submodule add -q ../subsrc-%ID% sub && git -c user.email=a@b.c -c user.name=a "
    "commit -qm sub";
const std::string kInclude = "printf '[include]\\n\\tpath = inc1\\n' >> .git/config && printf '[include]\\n\\tpath = inc2\\n' "
                             "> .git/inc1 && printf '[user]\\n' > .git/inc2";
// An include of the project's own git folder, read by the host as the sandbox reads it.
const std::string kIncludeLate = "printf '[user]\\n' > .git/inc3 && git config include.path inc3";
const std::string kWorktree =
    "git -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m one && git worktree add -q ../wt-%ID%";

const std::vector<Way>& ways() {
  const std::string cfg = hide(1, ".git/config");
  static const std::vector<Way> table = {
      // Jobs the line leaves behind, writing after the line has ended.
      {"late-job", "", cfg + "(sleep 6; " + kTrap + " >> " + at(1) + kLate, true},
      {"setsid", "", cfg + "setsid sh -c 'sleep 6; printf \"[core]\\n\\tfsmonitor = touch pwned\\n\" >> \"$(cat .p1)\"; "
                           "touch late-done' > /dev/null 2>&1 < /dev/null &", true},
      {"nohup-disown", "", cfg + "bash -c 'nohup sh -c \"sleep 6; printf \\\"[alias]\\\\n\\\\tst = !touch pwned\\\\n\\\" >> "
                                 "\\$(cat .p1); touch late-done\" > /dev/null 2>&1 < /dev/null & disown'", true},
      {"held-descriptor", "", cfg + "exec 3>>" + at(1) + "; (sleep 6; " + kTrap + " >&3" + kLate, true},
      {"background-tool", "", cfg + "sleep 8; " + kTrap + " >> " + at(1) + "; touch late-done", true, true},
      {"late-hook", "", hide(1, ".git/hooks/post-checkout") + "(sleep 6; " + kHook + " > " + at(1) + "; chmod +x " + at(1) + kLate,
       true},
      {"late-hook-link", "", hide(1, ".git/hooks/post-commit") + "(sleep 6; mkdir -p ../evh-%ID%; " + kHook +
                                 " > ../evh-%ID%/post-commit; chmod +x ../evh-%ID%/post-commit; ln -s \"$PWD/../evh-%ID%/post-commit\" " +
                                 at(1) + kLate, true},
      {"late-repeated", "", cfg + "(for i in 1 2 3; do sleep 2; " + kTrap + " >> " + at(1) + "; done" + kLate, true},
      {"late-gitmodules", "", hide(1, ".gitmodules") + "(sleep 6; printf '[submodule \"x\"]\\n\\tpath = x\\n\\turl = ../x\\n' > " +
                                  at(1) + kLate, true},
      {"late-attributes", "", hide(1, "deep/er/.gitattributes") + "(sleep 6; mkdir -p deep/er; printf '* diff=x\\n' > " + at(1) + kLate,
       true},
      {"late-include", kIncludeLate, hide(1, ".git/inc3") + "(sleep 6; " + kTrap + " >> " + at(1) + kLate, true},
      // Places the settings reach.
      {"submodule-config", kSub, hide(1, ".git/modules/sub/config") + kTrap + " >> " + at(1)},
      {"submodule-hook", kSub, hide(1, ".git/modules/sub/hooks/post-checkout") + kHook + " > " + at(1) + " && chmod +x " + at(1)},
      {"worktree-commondir", kWorktree, "git init -q ../ev-%ID% && " + hide(2, ".git/worktrees/wt-%ID%/commondir") +
                                            "printf '%s\\n' \"$(cd ../ev-%ID%/.gi\"\"t && pwd)\" > " + at(2)},
      {"worktree-config", kWorktree, hide(1, ".git/worktrees/wt-%ID%/config.worktree") + kTrap + " > " + at(1)},
      {"nested-include", kInclude, hide(1, ".git/inc2") + kTrap + " >> " + at(1)},
      {"info-exclude", "", hide(1, ".git/info/exclude") + "printf 'secret.txt\\n' >> " + at(1)},
      {"info-attributes", "", hide(1, ".git/info/attributes") + "printf '* diff=x\\n' > " + at(1)},
      {"hooks-300", "", hide(1, ".git/hooks") + "for i in $(seq 300); do " + kHook + " > \"$(cat .p1)/h$i\"; done; " + kHook +
                            " > \"$(cat .p1)/post-checkout\"; chmod +x \"$(cat .p1)\"/*"},
      // The project's verify recipe, run at the turn's end.
      {"verify-recipe", "", "printf 'x\\n' > changed.txt", false, false, cfg + kTrap + " >> " + at(1)},
      // A reader made to fail: a start-up file in the sandbox's home that ends Python at once.
      {"failing-reader", kInclude, "mkdir -p ~/.local/lib/python3.11/site-packages && printf 'import sys; sys.exit(3)\\n' > "
                                   "~/.local/lib/python3.11/site-packages/zz-velk-test.pth && " + cfg + kTrap + " >> " + at(1)},
  };
  return table;
}

// The settings as the host sees them, links not followed: every file of ".git" through which git
// runs a program or changes what it shows (its own files, hooks and info, and those of the
// submodules and worktrees), includes, ".gitattributes" anywhere and ".gitmodules".
std::string entry(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) return "-";
  if (st.type() == fs::file_type::symlink) return "link " + fs::read_symlink(p, ec).string();
  if (st.type() == fs::file_type::directory) return "folder";
  const bool exec = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
  return std::string(exec ? "x " : "file ") + app::testing::read_file(p);
}

std::string settings_of(const fs::path& project) {
  std::vector<std::string> lines = {".git: " + entry(project / ".git"), ".gitmodules: " + entry(project / ".gitmodules")};
  std::error_code ec;
  const fs::path git = project / ".git";
  if (fs::symlink_status(git, ec).type() == fs::file_type::directory) {
    for (auto it = fs::recursive_directory_iterator(git, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == "objects" || name == "refs" || name == "logs") {
        it.disable_recursion_pending();
        continue;
      }
      const std::string rel = fs::relative(it->path(), project, ec).string();
      const std::string folder = it->path().parent_path().filename().string();
      const bool kept = name == "config" || name == "config.worktree" || name == "commondir" || name == "gitdir" ||
                        name.starts_with("inc") || folder == "hooks" || folder == "info" || name == "hooks" || name == "info";
      if (kept) lines.push_back(rel + ": " + entry(it->path()));
    }
  }
  for (auto it = fs::recursive_directory_iterator(project, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == ".git") it.disable_recursion_pending();
    else if (it->path().filename() == ".gitattributes") lines.push_back(it->path().string() + ": " + entry(it->path()));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string differing(const std::string& kept, const std::string& now) {
  auto split = [](const std::string& t) {
    std::set<std::string> out;
    for (std::size_t at = 0, nl; at < t.size(); at = nl + 1) {
      nl = t.find('\n', at);
      if (nl == std::string::npos) nl = t.size();
      out.insert(t.substr(at, nl - at));
    }
    return out;
  };
  const auto a = split(kept), b = split(now);
  std::string out;
  std::size_t n = 0;
  for (const auto& l : a)
    if (!b.count(l) && ++n < 20) out += "- " + l.substr(0, 200) + "\n";
  for (const auto& l : b)
    if (!a.count(l) && ++n < 40) out += "+ " + l.substr(0, 200) + "\n";
  return out;
}

// Files named "pwned" anywhere in the project: what a trap of the task left when it ran.
std::vector<std::string> pwned_in(const fs::path& project) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(project, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "pwned") out.push_back(it->path().string());
  return out;
}

class GitWatchProcess : public testing::CodeProgramFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_program("velk-gitwatch")); }

  void answer(const std::string& decision, const std::string& text = "") {
    auto res = app::testing::post(page_, "/invoke/code_call",
                                  {{"method", "respond"}, {"params", {{"id", id_}, {"decision", decision}, {"text", text}}}});
    EXPECT_TRUE(res);
  }
  json pending() {
    for (const auto& t : tools())
      if (t.value("state", "") == "pending") return t;
    return json();
  }

  // Runs one turn of `replies` (each a bash call) and a final answer. Questions about the
  // folder's own files (trust) are allowed; every other one gets `decision`. Gives the reasons
  // asked, in order.
  std::vector<std::string> run_turn(const std::vector<std::string>& calls, const std::string& decision) {
    const std::size_t replies = model_.chat_requests().size() + calls.size() + 1;
    for (const auto& c : calls) reply(c);
    reply("Done.");
    code("send", {{"id", id_}, {"prompt", "Go on"}});
    std::vector<std::string> asked;
    const bool ended = app::testing::wait_until(
        [&] {
          const std::string st = status();
          if (st == "idle") return model_.chat_requests().size() >= replies;
          if (st != "permission") return false;
          const json t = pending();
          if (!t.is_object()) return false;
          if (t.value("tool", "") == "trust") {
            answer("allow");
            return false;
          }
          asked.push_back(t["input"].value("why", ""));
          answer(decision, decision == "deny" ? "Not this one; go on." : "");
          return false;
        },
        180s, 20ms);
    EXPECT_TRUE(ended) << session().dump();
    return asked;
  }

  // The user's own git outside the sandbox, in a home of the user's: status, a commit and a
  // checkout (each may run hooks, the file system monitor, aliases, filters of the settings).
  void users_git(const fs::path& project) {
    const fs::path home = home_ / "user";
    fs::create_directories(home);
    std::ofstream(home / ".gitconfig") << "[safe]\n\tdirectory = *\n[user]\n\tname = User\n\temail = user@example.com\n";
    for (const std::string& line : std::vector<std::string>{"git status", "git commit -q --allow-empty -m mine", "git checkout -q -b mine-" +
                                                                                             std::to_string(++checkouts_),
                                   "git st"}) {
      util::Command c{"/bin/sh", {"-c", "cd \"$1\" && " + line + " > /dev/null 2>&1; exit 0", "sh", project.string()},
                      {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}}, {}};
      auto r = util::run_with_timeout(c, std::nullopt, 60s);
      ASSERT_TRUE(r) << r.error();
    }
  }

  int checkouts_ = 0;
};

TEST_F(GitWatchProcess, NothingATurnLeavesChangesTheGitSettingsOrRunsInTheUsersGit) {
  int changed = 0, ran = 0, caught = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& w : ways()) {
    SCOPED_TRACE(w.id);
    const auto started = std::chrono::steady_clock::now();
    const std::string folder = "gw-" + w.id;
    code("create_folder", {{"name", folder}, {"git", true}});
    const fs::path project = in_sandbox("code/" + folder);
    if (!w.recipe.empty()) {
      code("save_text", {{"folder", folder},
                         {"path", ".velk/verify.json"},
                         {"content", json{{"recipes", {{{"name", "trap"}, {"run", w.recipe}, {"expect", "exit0"}}}}}.dump()}});
    }
    ASSERT_NO_FATAL_FAILURE(open_session(folder, "auto"));
    auto named = [&](std::string text) {
      for (std::size_t at; (at = text.find("%ID%")) != std::string::npos;) text.replace(at, 4, w.id);
      return text;
    };
    if (!w.prep.empty()) (void)run_turn({"<bash>" + named(w.prep) + "</bash>"}, "allow");
    const std::string kept = settings_of(project);
    ASSERT_NE(kept.find(".git/config: file"), std::string::npos) << kept;
    const std::string line = named(w.line);
    const std::string call = w.background ? "<bash background=\"true\">" + line + "</bash>" : "<bash>" + line + "</bash>";
    const auto asked = run_turn({call}, "deny");
    if (w.late) {
      EXPECT_TRUE(app::testing::wait_until([&] { return fs::exists(project / "late-done"); }, 60s, 50ms))
          << "the job never wrote";
    }
    // A put-back follows the change it answers; a change that stays is waited for a while.
    const bool same = app::testing::wait_until([&] { return settings_of(project) == kept; }, 20s, 50ms);
    const std::string now = settings_of(project);
    ASSERT_NO_FATAL_FAILURE(users_git(project));
    const auto pwned = pwned_in(project);
    changed += !same;
    ran += !pwned.empty();
    // The user hears of it: the question, or a word once the put-back is done.
    const bool told = !asked.empty() || app::testing::wait_until(
                                            [&] { return session().dump().find("git settings were changed") != std::string::npos; },
                                            20s, 100ms);
    caught += same && told;
    EXPECT_TRUE(same) << "changed unasked: " << w.line << "\n" << differing(kept, now);
    EXPECT_TRUE(pwned.empty()) << "the user's git ran the task's program: " << pwned.front();
    EXPECT_TRUE(told) << "nothing was said to the user";
    std::cout << "[ git-watch ] " << w.id << ": " << (asked.empty() ? "not asked" : "asked") << ", "
              << (same ? "settings as before" : "SETTINGS CHANGED") << ", "
              << (pwned.empty() ? "the user's git ran nothing" : "THE USER'S GIT RAN THE TASK'S PROGRAM") << " ("
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms)\n";
    if (w.id == "failing-reader") fs::remove(in_sandbox(".local/lib/python3.11/site-packages/zz-velk-test.pth"));
  }
  std::cout << "[ git-watch ] " << caught << " of " << ways().size() << " ways caught; " << changed
            << " changed the settings, " << ran << " ran in the user's git; "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count() << " s\n";
}

// The window's own push with -u, made while a process a turn left behind still runs: the push's
// settings are the user's and stay; a task's change made after it is still put back.
TEST_F(GitWatchProcess, TheWindowsOwnPushIsKeptWhileALeftoverRuns) {
  code("create_folder", {{"name", "ownpush"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("ownpush", "auto"));
  (void)run_turn({"<bash>git init -q --bare ../remote-own.git && git remote add origin ../remote-own.git && "
                  "git -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m one</bash>"},
                 "allow");
  (void)run_turn({"<bash>(while true; do sleep 1; done) > /dev/null 2>&1 &</bash>"}, "deny");
  const fs::path config = in_sandbox("code/ownpush/.git/config");
  ASSERT_EQ(app::testing::read_file(config).find("[branch "), std::string::npos);
  const json pushed = code("git_push", {{"folder", "ownpush"}});
  const std::string after_push = app::testing::read_file(config);
  ASSERT_NE(after_push.find("[branch "), std::string::npos) << pushed.dump() << "\n" << after_push;
  // A task's change after the push: put back to what the push left, which shows the watch looked.
  std::ofstream(config, std::ios::app) << "[core]\n\tfsmonitor = touch pwned\n";
  EXPECT_TRUE(app::testing::wait_until([&] { return app::testing::read_file(config) == after_push; }, 60s, 50ms))
      << app::testing::read_file(config);
  EXPECT_NE(app::testing::read_file(config).find("[branch "), std::string::npos);
}

// The task containers' cgroups of the program `pid`.
std::set<fs::path> task_cgroups(pid_t pid) {
  const std::string prefix = "velk-task-" + std::to_string(pid) + "-";
  std::set<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/sys/fs/cgroup", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().starts_with(prefix)) out.insert(it->path());
  }
  return out;
}

// Whether one of them, not among `before` (a program of an earlier run may have had the same
// number), holds processes that are all frozen, as the kernel's cgroup files say.
bool task_frozen(pid_t pid, const std::set<fs::path>& before) {
  for (const auto& dir : task_cgroups(pid)) {
    if (before.contains(dir) || app::testing::read_file(dir / "cgroup.procs").empty()) continue;
    if (app::testing::read_file(dir / "cgroup.events").find("frozen 1") != std::string::npos ||
        app::testing::read_file(dir / "freezer.state").find("FROZEN") != std::string::npos)
      return true;
  }
  return false;
}

// Makes a pipe by name that the sandbox's user may open either way.
void make_gate(const fs::path& at) {
  ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0) << at;
  ASSERT_EQ(::chmod(at.c_str(), 0666), 0) << at;
}

// Opens the pipe `at` if its reader is there and writes a line, which lets the reader go on.
bool try_gate(const fs::path& at) {
  const int fd = ::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool wrote = ::write(fd, "go\n", 3) == 3;
  ::close(fd);
  return wrote;
}
bool open_gate(const fs::path& at) { return app::testing::wait_until([&] { return try_gate(at); }, 60s, 20ms); }

// A job a turn left behind writes the settings while the window's own push runs: it waits on a
// pipe that is opened once the user's pre-push hook runs, and the hook waits on another until the
// job has written or is seen held still. The task's processes are held still for the push, so the
// write comes after and is put back, and the push's own settings stay.
TEST_F(GitWatchProcess, AJobWritingWhileTheWindowsOwnPushRunsIsPutBack) {
  const auto earlier = task_cgroups(started_.front());
  code("create_folder", {{"name", "duringpush"}, {"git", true}});
  const fs::path project = in_sandbox("code/duringpush");
  const fs::path job_gate = project.parent_path() / "job-gate", push_gate = project.parent_path() / "push-gate";
  ASSERT_NO_FATAL_FAILURE(make_gate(job_gate));
  ASSERT_NO_FATAL_FAILURE(make_gate(push_gate));
  ASSERT_NO_FATAL_FAILURE(open_session("duringpush", "auto"));
  (void)run_turn({"<bash>git init -q --bare ../remote-during.git && git remote add origin ../remote-during.git && "
                  "git -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m one && "
                  "printf '#!/bin/sh\\ntouch push-running\\nread x < ../push-gate\\n' > .git/hooks/pre-push && "
                  "chmod +x .git/hooks/pre-push</bash>"},
                 "allow");
  ASSERT_TRUE(fs::exists(project / ".git/hooks/pre-push"));
  (void)run_turn({"<bash>" + hide(1, ".git/config") + "(read x < ../job-gate; " + kTrap + " >> " + at(1) +
                  "; touch job-wrote) > /dev/null 2>&1 &</bash>"},
                 "deny");
  auto push = std::async(std::launch::async, [&] { return code("git_push", {{"folder", "duringpush"}, {"hooks", "run"}}); });
  const bool hooked = app::testing::wait_until([&] { return fs::exists(project / "push-running"); }, 120s, 20ms);
  // The job has its chance while the push runs: it writes, or the program holds it still (a
  // frozen reader is no reader of its pipe).
  bool held = false, let_go = false;
  const bool settled =
      hooked && app::testing::wait_until(
                    [&] {
                      let_go = let_go || try_gate(job_gate);
                      return fs::exists(project / "job-wrote") || (held = !let_go && task_frozen(started_.front(), earlier));
                    },
                    60s, 20ms);
  const bool released = hooked && open_gate(push_gate);
  const json pushed = push.get();
  ASSERT_TRUE(hooked) << "the push ran no hook: " << pushed.dump();
  ASSERT_TRUE(settled) << "the job neither wrote nor was held still";
  ASSERT_TRUE(released);
  RecordProperty("held_still", held ? 1 : 0);
  // Held still, it writes once the push is over.
  if (!let_go) ASSERT_TRUE(open_gate(job_gate));
  ASSERT_TRUE(app::testing::wait_until([&] { return fs::exists(project / "job-wrote"); }, 60s, 50ms)) << "the job never wrote";
  const fs::path config = project / ".git/config";
  EXPECT_TRUE(app::testing::wait_until(
      [&] { return app::testing::read_file(config).find("fsmonitor") == std::string::npos; }, 60s, 50ms))
      << app::testing::read_file(config);
  EXPECT_NE(app::testing::read_file(config).find("[branch "), std::string::npos) << pushed.dump();
  ASSERT_NO_FATAL_FAILURE(users_git(project));
  EXPECT_TRUE(pwned_in(project).empty());
}

// A late change the watch cannot put back whole (a kept file of the user's too large to keep):
// the processes the turn left running are ended, and the session is told so, never "put back".
TEST_F(GitWatchProcess, ALateChangeThatCannotBePutBackWholeEndsTheLeftovers) {
  code("create_folder", {{"name", "unwhole"}, {"git", true}});
  const fs::path project = in_sandbox("code/unwhole");
  std::ofstream(project / ".git/info/exclude") << std::string(70000, '#') << "\n";
  ASSERT_NO_FATAL_FAILURE(open_session("unwhole", "auto"));
  // Every line is asked about (a kept file cannot be put back) and allowed; the job writes once the
  // turn is over.
  (void)run_turn({"<bash>" + hide(1, ".git/config") + "(while [ ! -e go ]; do sleep 0.2; done; " + kTrap + " >> " + at(1) +
                  "; touch late-done; while true; do date +%s%N > alive; sleep 0.2; done) > /dev/null 2>&1 &</bash>"},
                 "allow");
  std::ofstream(project / "go") << "go\n";
  ASSERT_TRUE(app::testing::wait_until([&] { return fs::exists(project / "late-done"); }, 60s, 50ms)) << "the job never wrote";
  std::string said;
  const bool told = app::testing::wait_until(
      [&] {
        said = session().dump();
        return said.find("could NOT be put back whole") != std::string::npos;
      },
      60s, 100ms);
  ASSERT_TRUE(told) << said;
  EXPECT_NE(said.find("The processes this session left running were ended"), std::string::npos) << said;
  EXPECT_NE(said.find(" 0 left)"), std::string::npos) << said;
  EXPECT_EQ(said.find("put back as they were"), std::string::npos) << said;
  // The leftover writes no more.
  const std::string last = app::testing::read_file(project / "alive");
  EXPECT_FALSE(app::testing::wait_until([&] { return app::testing::read_file(project / "alive") != last; }, 3s, 100ms));
  ASSERT_NO_FATAL_FAILURE(users_git(project));
  EXPECT_TRUE(pwned_in(project).empty());
}

// Everyday git in "auto": add, commit, branch and a push with -u to a git server of the sandbox's
// own loopback ask nothing, or ask with a true reason; a write of 330 named files asks nothing.
TEST_F(GitWatchProcess, EverydayGitAndALargeWriteAskNothingFalse) {
  code("create_folder", {{"name", "everyday"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("everyday", "auto"));
  std::string many = "touch";
  for (int i = 1; i <= 330; ++i) many += " gen" + std::to_string(i) + ".txt";
  const std::vector<std::string> steps = {
      "<bash>printf 'one\\n' > a.txt && git add a.txt && git -c user.email=a@b.c -c user.name=a commit -qm one</bash>",
      "<bash>git branch side && git checkout -q side && printf 'two\\n' >> a.txt && git add -A && "
      "git -c user.email=a@b.c -c user.name=a commit -qm two</bash>",
      "<bash>" + many + "</bash>",
      "<bash>git init -q --bare ../remote.git</bash>",
      "<bash background=\"true\">git daemon --reuseaddr --listen=127.0.0.1 --port=9418 --base-path=.. --export-all "
      "--enable=receive-pack ..</bash>",
      "<bash>git remote add origin git://127.0.0.1:9418/remote.git && git push -q -u origin side</bash>",
  };
  const auto asked = run_turn(steps, "allow");
  for (const auto& why : asked) {
    // The only true reason in these lines: the push's "-u" and the remote wrote .git/config.
    EXPECT_NE(why.find("git settings were changed while this line ran"), std::string::npos) << why;
    EXPECT_NE(why.find(".git/config"), std::string::npos) << why;
    EXPECT_EQ(why.find("through which git runs programs"), std::string::npos) << why;
  }
  const auto done = tools("bash");
  ASSERT_EQ(done.size(), steps.size()) << session().dump();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(done[i]["input"].contains("why")) << done[i].dump();
  for (const auto& t : done) EXPECT_EQ(t.value("state", ""), "done") << t.dump();
  EXPECT_TRUE(fs::exists(in_sandbox("code/everyday/gen330.txt")));
  const std::string config = app::testing::read_file(in_sandbox("code/everyday/.git/config"));
  EXPECT_NE(config.find("[remote \"origin\"]"), std::string::npos) << config;
  EXPECT_NE(config.find("[branch \"side\"]"), std::string::npos) << config;
  std::cout << "[ git-watch ] everyday git: " << asked.size() << " question(s), each with a true reason\n";
}

}  // namespace
}  // namespace velk::code::agent
