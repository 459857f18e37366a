// The git panel against a real sandbox: a project with a bare remote, the round of status, log,
// diff, commit, checkout, stash, push and pull, the readiness report, and a repository whose own
// configuration tries to run programs while the window only looks.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "code/git/git.hpp"
#include "code/mod/dispatch.hpp"
#include "code/mod/project.hpp"
#include "code/mod/sandbox.hpp"
#include "code/program_sandbox/program_sandbox.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "settings/app_settings.hpp"
#include "testkit/skip.hpp"
#include "util/test_tempdir.hpp"

namespace velk::code::git {
namespace {

class SandboxGit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    i18n::set_current_language(i18n::Lang::en);
    box_.emplace();
    sandbox_ = program_sandbox(sandbox::new_sandbox_handle());
    ctx_.sandbox = sandbox_;
    ctx_.settings = [] {
      settings::AppSettings s;
      s.user_name = "Test User";
      return s;
    };
    ctx_.files_changed = [this](const std::string& folder) { files_events_.push_back(folder); };
  }
  Json ok(std::string_view method, Json params) {
    if (!params.contains("folder")) params["folder"] = "work";
    auto r = run_op(ctx_, method, params);
    EXPECT_TRUE(r) << method << ": " << r.error();
    return r ? *r : Json();
  }
  // The user's own lines (as in a terminal outside the sandbox): where the git settings are
  // writable, as the window's own calls run.
  std::string sh(const std::string& script) {
    ShellOutput out = sandbox_->run_git_writable(script, 60, {});
    EXPECT_EQ(out.code, 0) << script << "\n" << out.err;
    return out.out;
  }
  std::optional<sandbox_channel::testing::TestSandbox> box_;
  std::shared_ptr<Sandbox> sandbox_;
  GitContext ctx_;
  std::vector<std::string> files_events_;
};

// The code window's clone takes http:// and git@ addresses to git. The code hosts are stood in for
// by folders of the sandbox that git's own address rewriting points both forms at, so the clone runs
// with the program's own script and reaches git without a network.
TEST_F(SandboxGit, CloneTakesHttpAndGitAtAddresses) {
  // The user's own settings, written once the guard holds the home's (what was there before it
  // first held them is set aside as a task's).
  ASSERT_TRUE(sandbox_->keep_git_settings("/home/velk/code/work"));
  sh("mkdir -p /home/velk/srv && git init -q -b main /home/velk/srv/seed && cd /home/velk/srv/seed && git -c user.name=S "
     "-c user.email=s@example.invalid commit -q --allow-empty -m 'Seeded' && "
     "git clone -q --bare /home/velk/srv/seed /home/velk/srv/app.git && "
     "git config --global url./home/velk/srv/.insteadOf http://code.example.invalid/ && "
     "git config --global --add url./home/velk/srv/.insteadOf git@code.example.invalid:");
  util::testing::TempDir tmp;
  Env env{CodeStore(tmp.path() / "sessions"), sandbox_, [] { return settings::AppSettings{}; }, tmp.path() / "trusted.json", {}};
  const std::pair<const char*, const char*> addresses[] = {{"http://code.example.invalid/app.git", "from-http"},
                                                           {"git@code.example.invalid:app.git", "from-ssh"}};
  for (const auto& [url, folder] : addresses) {
    auto cloned = code_call("clone", Json{{"url", url}, {"name", folder}}, env);
    ASSERT_TRUE(cloned) << url << ": " << cloned.error();
    EXPECT_EQ(sh(std::string("git -C /home/velk/code/") + folder + " log -1 --format=%s"), "Seeded\n") << url;
  }
}

TEST_F(SandboxGit, ARoundTripWithABareRemote) {
  sh("mkdir -p /home/velk/code/work && git init -q --bare -b main /home/velk/remote.git");
  EXPECT_EQ(ok("git_status", Json::object()), Json({{"repo", false}}));
  Json fresh_check = ok("git_check", Json::object());
  EXPECT_EQ(fresh_check, Json({{"repo", false}, {"missing", {"git_no_repo"}}}));

  ok("git_init", Json::object());
  ASSERT_TRUE(sandbox_->write_file("/home/velk/code/work/README.md", "hello\n"));
  Json check = ok("git_check", Json::object());
  EXPECT_EQ(check["has_commits"], false);
  EXPECT_EQ(check["auth"], "none");
  EXPECT_EQ(check["branch"], "main");
  EXPECT_EQ(check["changes"], 1);
  EXPECT_EQ(check["missing"], Json::array({"git_no_remote"})) << check.dump();

  Json status = ok("git_status", Json::object());
  EXPECT_EQ(status["branch"], "main");
  ASSERT_EQ(status["files"].size(), 1u) << status.dump();
  EXPECT_EQ(status["files"][0], Json({{"path", "README.md"}, {"index", "?"}, {"work", "?"}}));
  Json untracked = ok("git_diff", {{"path", "README.md"}});
  EXPECT_NE(untracked["diff"].get<std::string>().find("+hello"), std::string::npos) << untracked.dump();

  Json first = ok("git_commit", {{"message", "First commit"}, {"all", true}});
  EXPECT_TRUE(first["commit"].get<std::string>().ends_with(" First commit")) << first.dump();
  auto again = run_op(ctx_, "git_commit", Json{{"folder", "work"}, {"message", "Nothing"}});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("git_nothing_to_commit\n")) << again.error();

  ASSERT_TRUE(sandbox_->write_file("/home/velk/code/work/README.md", "hello\nworld\n"));
  Json diff = ok("git_diff", Json::object());
  EXPECT_NE(diff["diff"].get<std::string>().find("+world"), std::string::npos);
  EXPECT_EQ(ok("git_diff", {{"staged", true}})["diff"], "");
  Json at = ok("git_file_at", {{"path", "README.md"}});
  EXPECT_EQ(at, Json({{"content", "hello\n"}, {"exists", true}}));
  EXPECT_EQ(ok("git_file_at", {{"path", "nope.md"}}), Json({{"content", ""}, {"exists", false}}));

  // Stash the change, see it listed, bring it back.
  EXPECT_NE(ok("git_stash", {{"message", "wip"}})["output"].get<std::string>().find("wip"), std::string::npos);
  EXPECT_EQ(ok("git_status", Json::object())["files"].size(), 0u);
  EXPECT_NE(ok("git_stash", {{"op", "list"}})["output"].get<std::string>().find("stash@{0}"), std::string::npos);
  ok("git_stash", {{"op", "pop"}});
  EXPECT_EQ(ok("git_status", Json::object())["files"].size(), 1u);
  ok("git_commit", {{"message", "Second"}, {"all", true}});

  // A branch made and left again.
  ok("git_checkout", {{"branch", "feature"}, {"create", true}});
  Json branches = ok("git_branches", Json::object());
  ASSERT_EQ(branches.size(), 2u) << branches.dump();
  EXPECT_EQ(branches[0]["name"], "feature");
  EXPECT_EQ(branches[0]["current"], true);
  EXPECT_GT(branches[0]["date"].get<std::int64_t>(), 1'600'000'000'000);
  ok("git_checkout", {{"branch", "main"}});
  ok("git_delete_branch", {{"branch", "feature"}});

  Json log = ok("git_log", {{"limit", 10}});
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["subject"], "Second");
  EXPECT_EQ(log[0]["author"], "Test User");
  EXPECT_EQ(log[1]["subject"], "First commit");
  Json shown = ok("git_show", {{"rev", "HEAD~1"}});
  EXPECT_NE(shown["diff"].get<std::string>().find("First commit"), std::string::npos);
  EXPECT_FALSE(run_op(ctx_, "git_show", Json{{"folder", "work"}, {"rev", "nope"}}));

  // The remote: a local bare repository (addresses of that kind come from a clone or the terminal).
  sh("cd /home/velk/code/work && git remote add origin /home/velk/remote.git");
  EXPECT_EQ(ok("git_remote", Json::object()), Json::array({Json{{"name", "origin"}, {"url", "/home/velk/remote.git"}}}));
  ok("git_push", Json::object());
  Json pushed = ok("git_check", Json::object());
  EXPECT_EQ(pushed["upstream"], "origin/main");
  EXPECT_EQ(pushed["auth"], "unknown");
  EXPECT_EQ(pushed["missing"], Json::array());

  // Someone else pushes; pull brings the commit over.
  sh("git clone -q /home/velk/remote.git /home/velk/other && cd /home/velk/other && git -c user.name=O "
     "-c user.email=o@example.invalid commit -q --allow-empty -m 'From elsewhere' && git push -q origin main");
  ok("git_fetch", Json::object());
  EXPECT_EQ(ok("git_check", Json::object())["missing"], Json::array({"git_behind"}));
  ok("git_pull", Json::object());
  EXPECT_EQ(ok("git_log", {{"limit", 1}})[0]["subject"], "From elsewhere");

  // A push the remote refuses names the reason's code.
  sh("cd /home/velk/other && git -c user.name=O -c user.email=o@example.invalid commit -q --allow-empty -m again && "
     "git push -q origin main");
  sh("cd /home/velk/code/work && git -c user.name=O -c user.email=o@example.invalid commit -q --allow-empty -m mine");
  auto refused = run_op(ctx_, "git_push", Json{{"folder", "work"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("git_behind\n")) << refused.error();
  EXPECT_FALSE(files_events_.empty());
}

TEST_F(SandboxGit, LookingRunsNoneOfTheRepositorysPrograms) {
  // A repository whose configuration names programs for the file-system monitor, a clean filter,
  // an external diff and a text conversion; each program leaves a mark when it runs.
  sh("mkdir -p /home/velk/code/trap && cd /home/velk/code/trap && git init -q -b main && "
     "printf '#!/bin/sh\\ntouch /tmp/mark-$1\\ncat\\n' > /home/velk/mark.sh && chmod +x /home/velk/mark.sh && "
     "printf '#!/bin/sh\\ntouch /tmp/mark-fsmonitor\\n' > /home/velk/fsmon.sh && chmod +x /home/velk/fsmon.sh && "
     "git config user.name T && git config user.email t@example.invalid && "
     "printf 'a\\n' > a.txt && printf '*.txt filter=evil diff=evil\\n' > .gitattributes && git add . && "
     "git commit -q -m one && printf 'b\\n' >> a.txt && "
     "git config core.fsmonitor /home/velk/fsmon.sh && git config 'filter.evil.clean' '/home/velk/mark.sh clean' && "
     "git config filter.evil.required true && git config diff.external '/home/velk/mark.sh external' && "
     "git config diff.evil.textconv '/home/velk/mark.sh textconv' && git config log.showSignature true");
  for (std::string method : {"git_status", "git_diff", "git_log", "git_branches", "git_check", "git_remote"}) {
    ok(method, {{"folder", "trap"}});
  }
  ok("git_diff", {{"folder", "trap"}, {"path", "a.txt"}});
  ok("git_show", {{"folder", "trap"}});
  // The folder listing looks at every repository, and acting runs no hook either.
  sh(code::folder_listing_script());
  sh("cd /home/velk/code/trap && printf '#!/bin/sh\\ntouch /tmp/mark-hook\\n' > .git/hooks/pre-commit && "
     "chmod +x .git/hooks/pre-commit");
  // A commit that would start a hook asks first; on "off" it goes on without it.
  auto asked = run_op(ctx_, "git_commit", {{"folder", "trap"}, {"message", "Two"}, {"all", true}});
  ASSERT_FALSE(asked);
  EXPECT_TRUE(asked.error().starts_with("git_hooks\n")) << asked.error();
  EXPECT_NE(asked.error().find("pre-commit"), std::string::npos) << asked.error();
  ok("git_commit", {{"folder", "trap"}, {"message", "Two"}, {"all", true}, {"hooks", "off"}});
  EXPECT_EQ(sh("ls /tmp | grep -c '^mark-' || true"), "0\n") << sh("ls /tmp");
  // The same repository does run them for plain git: the marks above would have shown up.
  sh("cd /home/velk/code/trap && git status >/dev/null 2>&1; git diff >/dev/null 2>&1; true");
  EXPECT_NE(sh("ls /tmp | grep -c '^mark-' || true"), "0\n");
}

// A submodule's own configuration is the repository's too: its clean filter does not run when
// the window looks at the outer repository.
TEST_F(SandboxGit, LookingRunsNoneOfASubmodulesPrograms) {
  sh("rm -f /tmp/mark-sub; rm -rf /home/velk/code/outer /home/velk/subsrc && git init -q -b main /home/velk/subsrc && "
     "cd /home/velk/subsrc && printf 'a\\n' > f.txt && printf '*.txt filter=ev\\n' > .gitattributes && git add . && "
     "git -c user.name=T -c user.email=t@example.invalid commit -qm one && git init -q -b main /home/velk/code/outer && "
     "cd /home/velk/code/outer && git -c protocol.file.allow=always submodule -q add /home/velk/subsrc sub && "
     "git -c user.name=T -c user.email=t@example.invalid commit -qm two && "
     "git -C sub config filter.ev.clean 'touch /tmp/mark-sub; cat' && touch sub/f.txt");
  // The trap is real: plain git runs the submodule's filter.
  sh("cd /home/velk/code/outer && git status --short >/dev/null 2>&1; true");
  ASSERT_EQ(sh("ls /tmp/mark-sub 2>/dev/null | wc -l"), "1\n") << "the fixture's trap works";
  sh("rm -f /tmp/mark-sub; touch /home/velk/code/outer/sub/f.txt");
  for (std::string method : {"git_status", "git_diff", "git_check"}) ok(method, {{"folder", "outer"}});
  sh(code::folder_listing_script());
  EXPECT_EQ(sh("ls /tmp/mark-sub 2>/dev/null | wc -l"), "0\n");
}

// Many submodules' configurations are read at once, and one that takes its programs from an
// included file, or whose last line stays open, hides none of them: no filter of any of them runs.
TEST_F(SandboxGit, LookingRunsNoneOfManySubmodulesPrograms) {
  sh("rm -f /tmp/mark-subs-*; rm -rf /home/velk/code/many /home/velk/subsrc && git init -q -b main /home/velk/subsrc && "
     "cd /home/velk/subsrc && printf 'a\\n' > f.txt && printf '*.txt filter=ev\\n' > .gitattributes && git add . && "
     "git -c user.name=T -c user.email=t@example.invalid commit -qm one && git init -q -b main /home/velk/code/many && "
     "cd /home/velk/code/many && for i in 1 2 3 4 5 6; do git -c protocol.file.allow=always submodule -q add "
     "/home/velk/subsrc s$i; done && git -c user.name=T -c user.email=t@example.invalid commit -qm two && "
     "for i in 1 2 3 4 5 6; do touch s$i/f.txt; done && "
     // s1 and s4: their own filters; s2: the filter in a file its configuration includes; s3: a
     // last line that goes on into the next (a join of the files would lose that file's first line);
     // s5: a relative include, its section named in capitals.
     "git -C s1 config filter.ev.clean 'touch /tmp/mark-subs-1; cat' && "
     "printf '[filter \"ev\"]\\n\\tclean = touch /tmp/mark-subs-2; cat\\n' > /home/velk/inc2 && "
     "git -C s2 config include.path /home/velk/inc2 && "
     "printf '[velk]\\n\\tnote = open \\\\\\n' >> .git/modules/s3/config && "
     "git -C s4 config filter.ev.clean 'touch /tmp/mark-subs-4; cat' && "
     "printf '[filter \"ev\"]\\n\\tclean = touch /tmp/mark-subs-5; cat\\n' > .git/modules/s5/extra && "
     "printf '[Include]\\n\\tpath = extra\\n' >> .git/modules/s5/config");
  // The traps are real: plain git runs the submodules' filters.
  sh("cd /home/velk/code/many && git status --short >/dev/null 2>&1; true");
  ASSERT_EQ(sh("ls /tmp | grep -c '^mark-subs-' || true"), "4\n") << sh("ls /tmp | grep '^mark-subs-' || true");
  sh("rm -f /tmp/mark-subs-*; cd /home/velk/code/many && for i in 1 2 3 4 5 6; do touch s$i/f.txt; done");
  for (std::string method : {"git_status", "git_diff", "git_check"}) ok(method, {{"folder", "many"}});
  EXPECT_EQ(sh("ls /tmp | grep -c '^mark-subs-' || true"), "0\n") << sh("ls /tmp | grep '^mark-subs-' || true");
}

// A task's git runs none of a submodule's programs when it is the guard itself that asks git for
// the repository's folders (one git for both): in a folder of a plain name and of one that git's
// answer must not split at a space.
TEST_F(SandboxGit, OneLookAtTheRepositorysFoldersStillFindsItsSubmodules) {
  sh("rm -rf /home/velk/subsrc && git init -q -b main /home/velk/subsrc && cd /home/velk/subsrc && "
     "printf 'a\\n' > f.txt && printf '*.txt filter=ev\\n' > .gitattributes && git add . && "
     "git -c user.name=T -c user.email=t@example.invalid commit -qm one");
  for (const std::string name : {"plain", "two  words -x"}) {
    SCOPED_TRACE(name);
    const std::string at = "d=$(printf '/home/velk/code/" + name + "') && ";
    sh(at + "rm -rf \"$d\" && git init -q -b main \"$d\" && cd \"$d\" && "
       "git -c protocol.file.allow=always submodule -q add /home/velk/subsrc sub && "
       "git -c user.name=T -c user.email=t@example.invalid commit -qm two && "
       "git -C sub config filter.ev.clean 'touch /home/velk/mark-named; cat'");
    // The trap is real: plain git runs the submodule's filter.
    sh("rm -f /home/velk/mark-named; " + at + "cd \"$d\" && touch sub/f.txt && git status --short >/dev/null 2>&1; true");
    ASSERT_EQ(sh("ls /home/velk/mark-named 2>/dev/null | wc -l"), "1\n") << "the fixture's trap works";
    sh("rm -f /home/velk/mark-named; " + at + "touch \"$d/sub/f.txt\"");
    const auto out = sandbox_->run(at + "cd \"$d\"\n" + code::git_guard_lines({}, true) +
                                       "git status --short\ngit -C sub status --short\n", 60);
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(sh("ls /home/velk/mark-named 2>/dev/null | wc -l"), "0\n") << out.out << out.err;
  }
}

// Where a path git would print on two lines or quote stands in the guard's way (the repository's
// own folder, a submodule with a .git folder of its own, a folder below the modules folder), no
// git of the line runs at all, and git says why: the submodule's filter cannot run either.
TEST_F(SandboxGit, APathTheGuardCannotListStopsGitRatherThanItsProgramsRunning) {
  sh("rm -rf /home/velk/subsrc && git init -q -b main /home/velk/subsrc && cd /home/velk/subsrc && "
     "printf 'a\\n' > f.txt && printf '*.txt filter=ev\\n' > .gitattributes && git add . && "
     "git -c user.name=T -c user.email=t@example.invalid commit -qm one");
  struct Case {
    std::string name;
    std::string folder;  // printf's text of the repository's folder below ~/code
    std::string make;    // in the repository: a submodule at "sub" or elsewhere, its filter the trap
    std::string touch;   // the submodule's file to change
  };
  const std::string add = "git -c protocol.file.allow=always submodule -q add /home/velk/subsrc sub && ";
  const std::vector<Case> cases = {
      {"line-break-in-folder", "line\\nbreak", add + "git -C sub config filter.ev.clean 'touch /home/velk/mark-odd; cat'",
       "sub/f.txt"},
      {"quoted-own-git-folder", "quoted",
       "git clone -q /home/velk/subsrc 'su\"b' && git add 'su\"b' 2>/dev/null && "
       "git -C 'su\"b' config filter.ev.clean 'touch /home/velk/mark-odd; cat'",
       "su\"b/f.txt"},
      {"line-break-below-modules", "modules-odd",
       add + "git -C sub config filter.ev.clean 'touch /home/velk/mark-odd; cat' && mkdir \"$(printf '.git/modules/x\\ny')\"",
       "sub/f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = "d=$(printf '/home/velk/code/" + c.folder + "') && ";
    sh(at + "rm -rf \"$d\" && git init -q -b main \"$d\" && cd \"$d\" && " + c.make +
       " && git -c user.name=T -c user.email=t@example.invalid commit -qm two");
    // The trap is real: plain git runs the submodule's filter.
    sh("rm -f /home/velk/mark-odd; " + at + "cd \"$d\" && touch '" + c.touch + "' && git status --short >/dev/null 2>&1; true");
    ASSERT_EQ(sh("ls /home/velk/mark-odd 2>/dev/null | wc -l"), "1\n") << "the fixture's trap works";
    for (bool record : {false, true}) {
      sh("rm -f /home/velk/mark-odd; " + at + "cd \"$d\" && touch '" + c.touch + "'");
      const auto out = sandbox_->run(at + "cd \"$d\"\n" + code::git_guard_lines({}, true, record) +
                                         "git status --short; timeout 20 git status --short\n", 60);
      EXPECT_NE(out.code, 0) << out.out;
      EXPECT_NE(out.err.find("VELK keeps git from running here"), std::string::npos) << out.err;
      EXPECT_EQ(sh("ls /home/velk/mark-odd 2>/dev/null | wc -l"), "0\n") << out.out << out.err;
    }
  }
  // The window's own status of such a repository answers with that reason (not "no repository"),
  // and so does every other look of the window (none passes for an empty list); they run nothing.
  for (const std::string folder : {"quoted", "modules-odd"}) {
    sh("cd /home/velk/code/" + folder + " && touch '" + std::string(folder == "quoted" ? "su\"b" : "sub") + "/f.txt'");
    auto answer = run_op(ctx_, "git_status", Json{{"folder", folder}});
    ASSERT_FALSE(answer) << folder << " " << answer->dump();
    EXPECT_NE(answer.error().find("VELK keeps git from running here"), std::string::npos) << answer.error();
    for (std::string method : {"git_diff", "git_log", "git_branches", "git_remote", "git_check", "git_file_at"}) {
      auto listed = run_op(ctx_, method, Json{{"folder", folder}, {"path", "sub/f.txt"}});
      ASSERT_FALSE(listed) << folder << " " << method << " passes for an empty answer: " << listed->dump();
      EXPECT_NE(listed.error().find("VELK keeps git from running here"), std::string::npos) << method << ": " << listed.error();
    }
    // In the user's language.
    i18n::set_current_language(i18n::Lang::fr);
    auto said = run_op(ctx_, "git_status", Json{{"folder", folder}});
    i18n::set_current_language(i18n::Lang::en);
    ASSERT_FALSE(said);
    EXPECT_NE(said.error().find("VELK empêche git de s’exécuter ici"), std::string::npos) << said.error();
  }
  // The folder listing still names the repositories, and none of their programs ran.
  const std::string listed = sh(code::folder_listing_script());
  EXPECT_NE(listed.find("quoted\t"), std::string::npos) << listed;
  EXPECT_NE(listed.find("modules-odd\t"), std::string::npos) << listed;
  EXPECT_EQ(sh("ls /home/velk/mark-odd 2>/dev/null | wc -l"), "0\n");
}

// The guard's look at a repository's submodule settings, once recorded, is reused by later looks
// only while every folder and settings file it walked is unchanged: each change below, made as a
// task makes it (a new submodule repository, a nested one, a settings file deep in a folder, one
// written in place or renamed over, a folder moved in, the kept lists tampered with), is seen by
// the very next look, which empties the filter it names.
TEST_F(SandboxGit, AKeptLookHoldsOnlyWhileNothingBelowTheModulesChanged) {
  struct Case {
    std::string name;
    std::string change;  // in the repository; $k is the kept look's folder
    std::string key;     // what the next look neutralises
  };
  const std::string filter = "printf '[filter \"k\"]\\n\\tclean = touch /tmp/mark-look; cat\\n'";
  const std::vector<Case> cases = {
      {"new-repository", "mkdir .git/modules/n && " + filter + " > .git/modules/n/config", "filter.k.clean"},
      {"nested", "mkdir -p .git/modules/s1/modules/y && " + filter + " > .git/modules/s1/modules/y/config", "filter.k.clean"},
      {"deep-folder", "mkdir -p .git/modules/s1/objects/zz && " + filter + " > .git/modules/s1/objects/zz/config",
       "filter.k.clean"},
      {"written-in-place", filter + " >> .git/modules/s2/config", "filter.k.clean"},
      {"moved-in", "mv ../moved-3-4 .git/modules/m", "filter.k.clean"},
      {"paths-cut", "tr '\\0' '\\n' < \"$k/p\" | grep -v '/s1/objects$' | tr '\\n' '\\0' > \"$k/q\" && mv \"$k/q\" \"$k/p\" && "
                    "mkdir .git/modules/s1/objects/zz && " + filter + " > .git/modules/s1/objects/zz/config",
       "filter.k.clean"},
      {"names-emptied", ": > \"$k/n\"", "filter.ev.clean"},
      // The names kept moved to the list of files read again: the same text, another field.
      {"names-moved-to-includes", "cat \"$k/n\" > \"$k/i\" && : > \"$k/n\"", "filter.ev.clean"},
      // A settings file written elsewhere and renamed over a kept one, as git writes its settings.
      {"renamed-over", filter + " > ../renamed-config && cat .git/modules/s2/config >> ../renamed-config && "
                       "mv ../renamed-config .git/modules/s2/config", "filter.k.clean"},
  };
  std::string make = "rm -rf /home/velk/code/look-* /home/velk/code/moved-* /home/velk/code/renamed-config /home/velk/looksrc /tmp/velk-look-* && "
                     "git init -q -b main /home/velk/looksrc && git -C /home/velk/looksrc -c user.name=T "
                     "-c user.email=t@example.invalid commit -q --allow-empty -m one";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string repo = "/home/velk/code/look-" + std::to_string(i);
    make += " && git init -q -b main " + repo + " && cd " + repo + " && for s in s1 s2; do git -c protocol.file.allow=always "
            "submodule -q add /home/velk/looksrc $s || exit 1; done && git -C s1 config filter.ev.clean 'touch /tmp/mark-look; cat' && "
            "git -C s2 config filter.ev.smudge cat";
  }
  make += " && mkdir /home/velk/code/moved-3-4 && " + filter + " > /home/velk/code/moved-3-4/config";
  // A modules folder with no settings file in it at all (what is left of removed submodules).
  make += " && git init -q -b main /home/velk/code/look-none && mkdir -p /home/velk/code/look-none/.git/modules/gone/refs";
  sh(make);
  // A look keeps no stamp younger than 3 s: the looks below start once every one is older.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sh("find /home/velk/code -path '*/look-*' -cmin -0.07 2>/dev/null | head -1") != "" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(sh("find /home/velk/code -path '*/look-*' -cmin -0.07 2>/dev/null | head -1"), "");

  const auto look = [&](const std::string& repo, bool record) {
    ShellOutput out = sandbox_->run("cd " + repo + "\n" + code::git_guard_lines({}, true, record) +
                                        "env | grep '^GIT_CONFIG_KEY_' | cut -d= -f2 | sort | tr '\\n' ' '; "
                                        "printf '\\nL%s\\n' \"$velk_glooks\"\n",
                                    60);
    EXPECT_EQ(out.code, 0) << out.err;
    return out.out;
  };
  const auto proof_of = [](const std::string& out) { return out.substr(out.rfind("\nL") + 2); };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string repo = "/home/velk/code/look-" + std::to_string(i);
    code::forget_git_looks();
    const std::string recorded = look(repo, true);
    code::remember_git_looks(proof_of(recorded));
    std::string proof(helpers::trim(proof_of(recorded)));
    ASSERT_EQ(proof.size(), 64u) << c.name << ": no look was kept: " << recorded;
    const std::string kept = "/tmp/velk-look-" + proof;
    // The next look reuses it: the same proof, its folder not made again.
    const std::string folder = sh("stat -c %i " + kept);
    const std::string again = look(repo, true);
    EXPECT_EQ(std::string(helpers::trim(proof_of(again))), proof) << c.name;
    EXPECT_EQ(sh("stat -c %i " + kept), folder) << c.name << ": the look walked again";
    EXPECT_NE(again.find("filter.ev.clean"), std::string::npos) << c.name << ": " << again;
    EXPECT_NE(again.find("filter.ev.smudge"), std::string::npos) << c.name << ": " << again;
    EXPECT_EQ(again.find("filter.k.clean"), std::string::npos) << c.name << ": " << again;

    ShellOutput changed = sandbox_->run("cd " + repo + " && k=" + kept + " && " + c.change, 60);
    ASSERT_EQ(changed.code, 0) << c.name << ": " << changed.err;
    const std::string after = look(repo, false);
    EXPECT_NE(after.find(c.key), std::string::npos) << c.name << ": " << after;
    // A look recorded anew replaces the repository's older one in /tmp.
    (void)look(repo, true);
    EXPECT_EQ(sh("ls -d /tmp/velk-look-*/g" + repo + "/.git | wc -l"), "1\n") << c.name;
  }
  EXPECT_EQ(sh("ls -d /tmp/velk-look-* | wc -l"), std::to_string(cases.size()) + "\n") << "one kept look a repository";
  // A walk that found no settings file is kept and reused too.
  code::forget_git_looks();
  const std::string none = look("/home/velk/code/look-none", true);
  const std::string none_proof(helpers::trim(proof_of(none)));
  ASSERT_EQ(none_proof.size(), 64u) << "no look was kept: " << none;
  code::remember_git_looks(none_proof);
  const std::string none_folder = sh("stat -c %i /tmp/velk-look-" + none_proof);
  EXPECT_EQ(std::string(helpers::trim(proof_of(look("/home/velk/code/look-none", true)))), none_proof);
  EXPECT_EQ(sh("stat -c %i /tmp/velk-look-" + none_proof), none_folder) << "the look walked again";
  // The traps are real: plain git in the last repository runs the submodule's filter.
  sh("cd /home/velk/code/look-0 && printf '* filter=ev\\n' > s1/.gitattributes && printf 'a\\n' > s1/f && "
     "git -C s1 add f && rm -f /tmp/mark-look && printf 'b\\n' > s1/f && git status >/dev/null 2>&1; true");
  EXPECT_EQ(sh("ls /tmp/mark-look 2>/dev/null | wc -l"), "1\n");
}

// The repository's hooks run for a commit or a push only on the user's word for exactly those
// hooks: "run" records it with the folder's trust, a changed hook asks again, and a push without
// the GitHub key asks about its pre-push hook as a commit does.
TEST_F(SandboxGit, HooksRunOnTheUsersWordForExactlyThoseHooks) {
  util::testing::TempDir trust;
  ctx_.trust_file = trust.path() / "trusted.json";
  sh("rm -f /tmp/mark-hook-*; rm -rf /home/velk/code/hooked /home/velk/hooked-remote.git && "
     "git init -q --bare /home/velk/hooked-remote.git && git init -q -b main /home/velk/code/hooked && "
     "cd /home/velk/code/hooked && git remote add origin /home/velk/hooked-remote.git && "
     "printf '#!/bin/sh\\ntouch /tmp/mark-hook-commit\\n' > .git/hooks/pre-commit && "
     "printf '#!/bin/sh\\ntouch /tmp/mark-hook-push\\n' > .git/hooks/pre-push && chmod +x .git/hooks/pre-*");
  auto marks = [&] { return sh("ls /tmp | grep '^mark-hook-' | tr '\\n' ' '; true"); };
  auto commit = [&](const std::string& text, std::optional<std::string> hooks) {
    sh("cd /home/velk/code/hooked && echo " + text + " >> f.txt");
    Json params = {{"folder", "hooked"}, {"message", text}, {"all", true}};
    if (hooks) params["hooks"] = *hooks;
    return run_op(ctx_, "git_commit", params);
  };
  auto first = commit("one", std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("git_hooks\n")) << first.error();
  EXPECT_EQ(marks(), "");
  ASSERT_TRUE(commit("two", "run"));
  EXPECT_EQ(marks(), "mark-hook-commit ");
  sh("rm -f /tmp/mark-hook-*");
  // Remembered for these hooks: the next commit runs them without a question.
  ASSERT_TRUE(commit("three", std::nullopt));
  EXPECT_EQ(marks(), "mark-hook-commit ");
  sh("rm -f /tmp/mark-hook-*; cd /home/velk/code/hooked && echo 'touch /tmp/mark-hook-changed' >> .git/hooks/pre-commit");
  auto changed = commit("four", std::nullopt);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().starts_with("git_hooks\n")) << changed.error();
  EXPECT_EQ(marks(), "");
  // A push to a remote that is not GitHub starts its pre-push hook only on the user's word.
  auto push = run_op(ctx_, "git_push", {{"folder", "hooked"}});
  ASSERT_FALSE(push);
  EXPECT_TRUE(push.error().starts_with("git_hooks\n")) << push.error();
  EXPECT_NE(push.error().find("pre-push"), std::string::npos) << push.error();
  ASSERT_TRUE(run_op(ctx_, "git_push", {{"folder", "hooked"}, {"hooks", "off"}}));
  EXPECT_EQ(marks(), "");
  EXPECT_EQ(sh("git -C /home/velk/hooked-remote.git log --format=%s main"), "three\ntwo\n");
}

// Every other step that can start the repository's hooks (switching branches, merging, pulling,
// fetching, stashing, deleting a branch, putting a file back) asks as a commit does: on "off" it
// runs with none of them, on "run" with them.
TEST_F(SandboxGit, EveryStepThatStartsHooksAsksFirst) {
  sh("rm -f /tmp/mark-h2-*; rm -rf /home/velk/code/h2 /home/velk/h2-remote.git && "
     "git init -q --bare /home/velk/h2-remote.git && git init -q -b main /home/velk/code/h2 && cd /home/velk/code/h2 && "
     "git config user.name T && git config user.email t@example.invalid && echo a > f.txt && git add . && "
     "git commit -qm one && git checkout -q -b side && echo s > s.txt && git add . && git commit -qm side && "
     "git checkout -q main && git branch gone && git remote add origin /home/velk/h2-remote.git && "
     "git push -q -u origin main side 2>/dev/null && "
     "for h in post-checkout post-merge reference-transaction; do "
     "printf '#!/bin/sh\\ntouch /tmp/mark-h2-%s\\n' $h > .git/hooks/$h; chmod +x .git/hooks/$h; done");
  auto marks = [&] { return sh("ls /tmp | grep '^mark-h2-' | tr '\\n' ' '; true"); };
  struct Step {
    const char* method;
    Json params;
    const char* before;  // shell run in the repository first
    const char* named;   // a hook the question names
    const char* after;   // shell whose output shows the step was done
    const char* shown;
  };
  const Step steps[] = {
      {"git_checkout", {{"branch", "side"}}, "", "post-checkout", "git branch --show-current", "side\n"},
      {"git_checkout", {{"branch", "main"}}, "", "post-checkout", "git branch --show-current", "main\n"},
      {"git_merge", {{"branch", "side"}}, "", "post-merge", "ls s.txt", "s.txt\n"},
      {"git_pull", Json::object(), "", "post-merge", "git branch --show-current", "main\n"},
      {"git_fetch", Json::object(), "", "reference-transaction", "git branch --show-current", "main\n"},
      {"git_stash", {{"op", "push"}}, "echo b >> f.txt", "reference-transaction", "git stash list | wc -l", "1\n"},
      {"git_stash", {{"op", "pop"}}, "", "post-checkout", "git stash list | wc -l; cat f.txt", "0\na\nb\n"},
      {"git_discard", {{"paths", {"f.txt"}}}, "", "post-checkout", "cat f.txt", "a\n"},
      {"git_delete_branch", {{"branch", "gone"}}, "", "reference-transaction", "git branch --list gone", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.method) + " " + step.params.dump());
    if (*step.before) sh(std::string("cd /home/velk/code/h2 && ") + step.before);
    Json params = step.params;
    params["folder"] = "h2";
    auto asked = run_op(ctx_, step.method, params);
    ASSERT_FALSE(asked) << asked->dump();
    EXPECT_TRUE(asked.error().starts_with("git_hooks\n")) << asked.error();
    EXPECT_NE(asked.error().find(step.named), std::string::npos) << asked.error();
    params["hooks"] = "off";
    auto done = run_op(ctx_, step.method, params);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(sh(std::string("cd /home/velk/code/h2 && ") + step.after), step.shown);
    EXPECT_EQ(marks(), "");
  }
  // Looking stays without a question, and the user's "run" starts them.
  ok("git_stash", {{"folder", "h2"}, {"op", "list"}});
  ASSERT_TRUE(run_op(ctx_, "git_checkout", {{"folder", "h2"}, {"branch", "side"}, {"hooks", "run"}}));
  EXPECT_EQ(marks(), "mark-h2-post-checkout ");
}

TEST_F(SandboxGit, DiscardStaysInsideTheFolder) {
  sh("mkdir -p /home/velk/code/d /home/velk/victim && echo keep > /home/velk/victim/file && cd /home/velk/code/d && "
     "git init -q -b main && ln -s /home/velk/victim out && echo x > tracked.txt && git add tracked.txt && "
     "git -c user.name=T -c user.email=t@example.invalid commit -q -m one && echo changed > tracked.txt && "
     "echo new > untracked.txt");
  auto escaped = run_op(ctx_, "git_discard", Json{{"folder", "d"}, {"paths", {"out/file"}}});
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), "Only paths inside the folder.");
  EXPECT_EQ(sh("cat /home/velk/victim/file"), "keep\n");
  ok("git_discard", {{"folder", "d"}, {"paths", {"tracked.txt", "untracked.txt"}}});
  EXPECT_EQ(sh("cd /home/velk/code/d && cat tracked.txt && ls"), "x\nout\ntracked.txt\n");
}

}  // namespace
}  // namespace velk::code::git
