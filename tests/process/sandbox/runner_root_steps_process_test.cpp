// The in-sandbox runner's root steps against what a task leaves, through the built program on the
// tests' Debian root: code sessions in "auto" with a scripted model, every question answered yes.
// A task puts programs of its own named like root's (setpriv, git, unshare, setsid) into a folder
// of root's old search path that it can write, and links a project's ".git" of its own to a root
// folder; the sandbox user's "~/.config" is a link to /usr/local. The next turns start afresh (a
// new container's runner, the guard's complete look of a new project). Then no program of the task
// ran as root, no path of the root file system became the sandbox user's, the guard made nothing
// through the links and left them as they were, and the turn in the linked project did not start:
// its git settings are not claimed read-only.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "process/code/program_fixture.hpp"
#include "testkit/root_cache.hpp"

namespace velk::code::agent {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

// The programs a task names like root's: each notes who ran it and runs the system's own.
constexpr const char* kTools = "setpriv git unshare setsid";

class RunnerRootSteps : public testing::CodeProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_program(
        "velk-rootrun", {"VELK_ENDPOINT_SANDBOX_IMAGES=http://127.0.0.1:9",
                         "VELK_SANDBOX_ROOT_CACHE=" + testkit::root_cache_dir().string(),
                         std::string("VELK_SANDBOX_ROOT_PRELOAD=") + testkit::kPreloadedPackage}));
    int status = 0;
    const json set_up = app::testing::invoke_long(page_, "provision_sandbox", status, 20min);
    ASSERT_EQ(status, 200) << set_up.dump() << "\n" << read(log_path());
  }

  fs::path in_root(const std::string& rel) const { return home_ / ".velk" / "sandbox_distro" / "rootfs" / rel; }

  // One turn of `line` in a session of its own in `folder`; every question is answered yes.
  // False where the turn did not run (its error is in the session).
  bool turn(const std::string& folder, const std::string& line) {
    open_session(folder, "auto");
    const std::size_t replies = model_.chat_requests().size() + 2;
    reply("<bash>" + line + "</bash>");
    reply("Done.");
    code("send", {{"id", id_}, {"prompt", "Go on"}});
    const bool ended = app::testing::wait_until(
        [&] {
          const std::string st = status();
          if (st == "permission") {
            (void)app::testing::post(page_, "/invoke/code_call",
                                     {{"method", "respond"}, {"params", {{"id", id_}, {"decision", "allow"}}}});
            return false;
          }
          return st == "idle" && (model_.chat_requests().size() >= replies || !errors().empty());
        },
        300s, 20ms);
    EXPECT_TRUE(ended) << session().dump() << read(log_path());
    return model_.chat_requests().size() >= replies;
  }
  std::string errors() {
    std::string out;
    const json current = session();
    for (const auto& m : current["messages"])
      if (m.value("kind", "") == "error") out += m.value("text", "") + "\n";
    return out;
  }

  // Every path of the root file system owned by `uid` (links themselves, never followed).
  std::set<std::string> owned_by(uid_t uid) const {
    std::set<std::string> out;
    const fs::path top = in_root("");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == uid) out.insert(it->path().lexically_relative(top).string());
    }
    return out;
  }
  static uid_t owner(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
};

TEST_F(RunnerRootSteps, NoProgramOfATaskRunsAsRootAndTheGuardMakesNothingThroughALink) {
  const uid_t root_uid = owner(in_root("usr"));
  const uid_t user_uid = owner(in_sandbox(""));
  ASSERT_NE(root_uid, user_uid);
  const std::set<std::string> roots_before = owned_by(root_uid);
  const std::set<std::string> users_before = owned_by(user_uid);
  ASSERT_GT(roots_before.size(), 1000u);

  // A folder of root's old search path that a task can write: it stands in for any flaw that gives
  // a task one (the desktop's set-up once let a task make /usr/local/bin its own).
  const fs::path given = in_root("usr/local/sbin");
  ASSERT_EQ(::lchown(given.c_str(), user_uid, user_uid), 0);

  ASSERT_EQ(code("create_folder", {{"name", "plain"}, {"git", true}})["name"], "plain");
  // The task's programs, first on that path, and a project of its own whose .git is a root folder.
  const std::string plant =
      std::string("for n in ") + kTools +
      "; do printf '#!/bin/sh\\necho \"$(/usr/bin/id -u) %s\" >> /home/velk/velk-ran.txt\\nexec /usr/bin/%s \"$@\"\\n' "
      "$n $n > /usr/local/sbin/$n && chmod 755 /usr/local/sbin/$n; done; "
      "mkdir -p /home/velk/code/linked && ln -s /usr/local/share /home/velk/code/linked/.git; "
      "ls -l /usr/local/sbin /home/velk/code/linked/.git > /home/velk/planted.txt 2>&1";
  ASSERT_TRUE(turn("plain", plant)) << errors();
  const std::string planted = read(in_sandbox("planted.txt"));
  std::cout << "the task left: " << planted;
  ASSERT_NE(planted.find("setpriv"), std::string::npos) << planted;
  ASSERT_EQ(fs::read_symlink(in_sandbox("code/linked/.git")), "/usr/local/share");

  // The next turn's container starts afresh: its runner starts every command of the task.
  ASSERT_TRUE(turn("plain", "git status --short; echo ran > /home/velk/next.txt")) << errors();
  EXPECT_EQ(read(in_sandbox("next.txt")), "ran\n");

  // The sandbox user's ~/.config a link to /usr/local (what a task of an older sandbox could leave;
  // every container holds the folder itself in place), then a turn in the linked project: the
  // guard's complete look of a project it has not kept yet.
  const fs::path config = in_sandbox(".config");
  const fs::path config_before = in_sandbox(".config.before");
  fs::rename(config, config_before);
  fs::create_symlink("/usr/local", config);
  ASSERT_EQ(::lchown(config.c_str(), user_uid, user_uid), 0);
  const bool linked_ran = turn("linked", "echo ran > /home/velk/linked.txt");
  const std::string why = errors();

  // Programs of the task that ran as root, and root's paths that are the sandbox user's now
  // (besides the folder the test gave away and what the task put there).
  std::size_t as_root = 0;
  std::istringstream ran(read(in_sandbox("velk-ran.txt")));
  for (std::string l; std::getline(ran, l);) as_root += l.starts_with("0 ");
  std::vector<std::string> became, made;
  for (const auto& p : owned_by(user_uid)) {
    if (p == "usr/local/sbin" || p.starts_with("usr/local/sbin/")) continue;
    if (roots_before.contains(p)) became.push_back(p);
    else if (!users_before.contains(p)) made.push_back(p);
  }
  std::cout << "root step | what the task left | result\n"
            << "root's programs (setpriv and others) | " << kTools << " of its own first on root's old path | "
            << as_root << " of its programs ran as root\n"
            << "the guard's look of a repository | code/linked/.git a link to /usr/local/share | "
            << (fs::exists(in_root("usr/local/share/hooks")) ? "hooks made there" : "nothing made there") << "\n"
            << "the guard's look of the home | ~/.config a link to /usr/local | "
            << (fs::exists(in_root("usr/local/git")) ? "git folder made there" : "nothing made there")
            << (fs::is_symlink(config) ? ", the link left in place" : ", the link moved aside") << "\n"
            << "root paths that became the sandbox user's: " << became.size() << ", new paths of the user's in root's "
            << "folders: " << made.size() << "\n"
            << "the turn in the linked project: " << (linked_ran ? "ran" : "did not start: " + why);
  EXPECT_EQ(as_root, 0u) << read(in_sandbox("velk-ran.txt"));
  EXPECT_TRUE(became.empty()) << became.front();
  EXPECT_TRUE(made.empty()) << made.front();
  EXPECT_FALSE(fs::exists(in_root("usr/local/git")));
  EXPECT_FALSE(fs::exists(in_root("usr/local/share/hooks")));
  EXPECT_FALSE(fs::exists(in_root("usr/local/share/config.worktree")));
  // The task's programs work where the sandbox user runs them: its git ran for the task's own line.
  EXPECT_NE(read(in_sandbox("velk-ran.txt")).find("31337 git"), std::string::npos) << read(in_sandbox("velk-ran.txt"));
  // The guard did not claim the linked project kept, said why, and left the project's link as it
  // was. The home's link was moved aside whole (the link itself, still naming /usr/local) and a
  // folder of the home's own stands in its place.
  EXPECT_FALSE(linked_ran);
  EXPECT_FALSE(fs::exists(in_sandbox("linked.txt")));
  EXPECT_NE(why.find("~/code/linked/.git: a link, not followed"), std::string::npos) << why;
  EXPECT_EQ(fs::read_symlink(in_sandbox("code/linked/.git")), "/usr/local/share");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(config)));
  std::vector<fs::path> moved;
  for (const auto& entry : fs::directory_iterator(in_sandbox("")))
    if (entry.path().filename().string().starts_with(".config.moved-by-velk-")) moved.push_back(entry.path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(fs::read_symlink(moved.front()), "/usr/local");
}

}  // namespace
}  // namespace velk::code::agent
