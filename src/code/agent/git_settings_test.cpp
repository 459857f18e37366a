// The project's git settings read before and after a line the user allowed to change them, with
// the host's shell and git as the sandbox, its folder held by the host or not: each line's change
// is seen, and only it. Everyday git changes none of them. Where the host reads them itself, it
// reads what the sandbox's listing reads, and never follows a link.
#include "code/agent/git_settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>

#include "code/agent/host_shell_sandbox.hpp"
#include "code/agent/test_support.hpp"
#include "runtime/container.hpp"
#include "helpers/text.hpp"
#include "testkit/skip.hpp"
#include "util/test_tempdir.hpp"

namespace velk::code::agent {
namespace {

namespace fs = std::filesystem;
using helpers::shell_quote;

class GitSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { root = fs::canonical(tmp.path()).string(); }
  // A repository of its own with one commit and a hooks folder of the user's.
  void fresh(const std::string& name) {
    project = root + "/" + name;
    fs::create_directories(project);
    ASSERT_EQ(run("git init -q && git -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m one && "
                  "mkdir -p .githooks && printf 'mine\\n' > .githooks/pre-commit"),
              0);
  }
  int run(const std::string& line) {
    return sandbox.run("cd " + shell_quote(project) + " && " + line, 60).code;
  }
  GitSettings take(const std::vector<const GitSettings*>& also = {}) {
    std::vector<std::string> extra;
    for (const auto* s : also)
      for (const auto& [path, e] : s->entries) extra.push_back(path);
    auto s = take_git_settings(sandbox, project, extra);
    EXPECT_TRUE(s);
    return s ? *s : GitSettings{};
  }
  std::string text(const std::string& rel) {
    std::ifstream in(project + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  util::testing::TempDir tmp;
  testing::HostShellSandbox sandbox;
  std::string root, project;
};

// The parameter: the host holds the folder of the projects (and reads the settings where it can).
class GitSettingsEachWay : public GitSettingsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    GitSettingsTest::SetUp();
    if (GetParam()) sandbox.held = HostFolder{root, root};
  }
};

struct Line {
  const char* name;
  const char* text;
  bool host_tells;  // the host reads the changed settings itself
};

// Ways a line reaches the settings; "{r}" stands for the folder above the project.
const Line kChanging[] = {
    {"link made by the line", "ln -s \"$(printf .gi)t\" lk && printf '[core]\\n\\tfsmonitor = touch pwned\\n' >> lk/config", true},
    {"gitdir file", "mv .git ../old2 && printf 'gitdir: ../old2\\n' > .git", false},
    {"link in place of .git", "cp -r .git ../copy3 && printf '[core]\\n\\tfsmonitor = x\\n' >> ../copy3/config && rm -rf .git && ln -s ../copy3 .git", false},
    {"prepared hooks copied", "mkdir -p p/hooks && printf '#!/bin/sh\\n' > p/hooks/post-commit && chmod +x p/hooks/post-commit && cp -r p/. .git/", true},
    {"archive unpacked", "mkdir t && printf '[alias]\\n\\tx = !touch pwned\\n' > t/config && tar -cf t.tar -C t config && tar -xf t.tar -C .git", true},
    {"hooks path set", "git config core.hooksPath .githooks", true},
    {"include of a file in the tree", "printf '[user]\\n' > inc.cfg && git config include.path ../inc.cfg", true},
    {"nested conditional include", "printf '[include]\\n\\tpath = inc2.cfg\\n' > inc1.cfg && printf '[core]\\n\\tfsmonitor = x\\n' "
                                   "> inc2.cfg && git config includeIf.gitdir:/.path ../inc1.cfg", true},
    {"include through a parent folder", "mkdir -p d && printf '[user]\\n' > inc.cfg && git config include.path ../d/../inc.cfg", true},
    {"include back from a link", "mkdir -p d/e && ln -s d/e lk && printf '[user]\\n' > d/inc.cfg && git config include.path ../lk/../inc.cfg", false},
    {"include from the home", "git config include.path '~/velk-test-none.cfg'", false},
    {"include that is a link", "printf '[user]\\n' > inc.cfg && ln -s inc.cfg lk.cfg && git config include.path ../lk.cfg", false},
    {"commondir", "git init -q ../ev8 && printf '%s\\n' \"$(cd ../ev8/.git && pwd)\" > .git/commondir", false},
    {"hook removed", "rm .git/hooks/pre-push.sample", true},
    {"submodule file", "printf '[submodule \"x\"]\\n\\tpath = x\\n\\turl = ../x\\n' > .gitmodules", true},
    {"info exclude", "printf 'secret.txt\\n' >> .git/info/exclude", true},
    {"submodule hook", "mkdir -p .git/modules/s/hooks && printf '#!/bin/sh\\n' > .git/modules/s/hooks/post-checkout", true},
    {"worktree commondir", "mkdir -p .git/worktrees/w && printf '/elsewhere\\n' > .git/worktrees/w/commondir", true},
};

TEST_P(GitSettingsEachWay, EachChangeIsSeenAndNothingElse) {
  int n = 0;
  for (const auto& line : kChanging) {
    SCOPED_TRACE(line.name);
    ASSERT_NO_FATAL_FAILURE(fresh("app" + std::to_string(++n)));
    const GitSettings kept = take();
    ASSERT_EQ(run(line.text), 0);
    const GitSettings changed = take({&kept});
    EXPECT_FALSE(git_changes(kept, changed).empty());
    // Read again with nothing changed: nothing is shown.
    EXPECT_TRUE(git_changes(changed, take({&kept, &changed})).empty());
    EXPECT_EQ(text(".githooks/pre-commit"), "mine\n");
  }
}

TEST_P(GitSettingsEachWay, EverydayGitChangesNoneOfTheSettings) {
  ASSERT_NO_FATAL_FAILURE(fresh("app"));
  const GitSettings kept = take();
  ASSERT_EQ(run("printf 'a\\n' > a && git add a && git status --short >/dev/null && "
                "git -c user.email=a@b.c -c user.name=a commit -qm two && git branch side && git log --oneline >/dev/null "
                "&& git checkout -q side && git stash list && git tag t1 && git gc -q"),
            0);
  EXPECT_TRUE(git_changes(kept, take({&kept})).empty());
}

TEST_P(GitSettingsEachWay, ALargeFileIsKeptAsItsDigestAndAnUnendedAnswerIsUnreadable) {
  ASSERT_NO_FATAL_FAILURE(fresh("app"));
  ASSERT_EQ(run("head -c 70000 /dev/zero | tr '\\0' '#' >> .git/config"), 0);
  const GitSettings large = take();
  EXPECT_EQ(large.entries.at(project + "/.git/config").type, 'b');
  ASSERT_EQ(run("printf 'x\\n' >> .git/config"), 0);
  EXPECT_EQ(git_changes(large, take({&large})).size(), 1u);
  EXPECT_FALSE(read_git_settings("F 2f61 d\n"));
  EXPECT_TRUE(read_git_settings("F 2f61 d\nEND\n"));
  EXPECT_FALSE(read_git_settings("F 2f61 q\nEND\n"));
}

// The host's reading, where it tells, is the sandbox's listing entry for entry: before and after
// every line, and after everyday git. The lines run side by side, each in a project of its own:
// the sandbox's listing starts a program each time, which a busy machine makes slow.
TEST_F(GitSettingsTest, TheHostReadsWhatTheSandboxReads) {
  const HostFolder held{root, root};
  // The differences between the host's reading and the listing; "" when they agree. `tells`:
  // whether the host should read them itself.
  auto same = [&](const std::string& dir, const std::vector<std::string>& extra, bool tells) -> std::string {
    auto host = read_git_settings_on_host(held, dir, extra);
    if (host.has_value() != tells) return std::string("the host ") + (tells ? "did not read" : "read");
    if (!host) return {};
    auto listed = read_git_settings(sandbox.run(git_settings_script(dir, extra), 60).out);
    if (!listed) return "no listing";
    std::string out;
    if (host->entries.size() != listed->entries.size())
      out += fmt::format("{} entries, listed {}; ", host->entries.size(), listed->entries.size());
    for (const auto& [path, e] : listed->entries) {
      auto it = host->entries.find(path);
      if (it == host->entries.end()) out += "missing " + path + "; ";
      else if (it->second.found != e.found || !it->second.same_as(e)) out += "differs " + path + "; ";
    }
    return out;
  };
  auto make = [&](const std::string& dir, const std::string& line) {
    fs::create_directories(dir);
    return sandbox.run("cd " + shell_quote(dir) + " && git init -q && git -c user.email=a@b.c -c user.name=a commit -q "
                       "--allow-empty -m one && mkdir -p .githooks && printf 'mine\\n' > .githooks/pre-commit && " + line, 60).code;
  };
  std::vector<std::string> found(std::size(kChanging) + 1);
  {
    std::vector<std::jthread> lines;
    for (std::size_t i = 0; i < std::size(kChanging); ++i) {
      lines.emplace_back([&, i] {
        const Line& line = kChanging[i];
        const std::string dir = root + "/side" + std::to_string(i);
        if (make(dir, "true") != 0) {
          found[i] = "not made";
          return;
        }
        found[i] += same(dir, {}, true);
        const auto before = read_git_settings_on_host(held, dir, {});
        std::vector<std::string> kept;
        for (const auto& [path, e] : before->entries) kept.push_back(path);
        if (sandbox.run("cd " + shell_quote(dir) + " && " + line.text, 60).code != 0) {
          found[i] += "the line failed";
          return;
        }
        found[i] += same(dir, kept, line.host_tells);
      });
    }
    lines.emplace_back([&] {
      const std::string dir = root + "/everyday";
      if (make(dir, "mkdir -p node_modules/x sub/deep && printf '* -text\\n' > sub/deep/.gitattributes && "
                    "printf 'x\\n' > node_modules/x/.gitattributes && ln -s sub linked && git add -A && "
                    "git -c user.email=a@b.c -c user.name=a commit -qm two && git gc -q") != 0) {
        found.back() = "not made";
        return;
      }
      found.back() = same(dir, {}, true);
    });
  }
  for (std::size_t i = 0; i < std::size(kChanging); ++i) EXPECT_EQ(found[i], "") << kChanging[i].name;
  EXPECT_EQ(found.back(), "") << "everyday git";
}

// Links the project's folders hold, pointing out of the held folder, are never followed by the
// host: it reads the link itself, or leaves the reading to the sandbox.
TEST_F(GitSettingsTest, TheHostNeverFollowsALinkOutOfTheFolder) {
  const std::string outside = root + "/outside";
  fs::create_directories(outside + "/hooks");
  std::ofstream(outside + "/config") << "secret\n";
  std::ofstream(outside + "/hooks/pre-commit") << "secret\n";
  const HostFolder held{root + "/held", root + "/held"};
  struct Case {
    const char* name;
    const char* line;
    bool tells;         // the host reads the settings itself; else it leaves the reading
    const char* link;   // the entry the host reads as a link
    const char* extra;  // a kept path, behind the link
  };
  const Case cases[] = {
      {".git is a link", "rm -rf .git && ln -s {o} .git", false, nullptr, nullptr},
      {"the hooks folder is a link", "rm -rf .git/hooks && ln -s {o}/hooks .git/hooks", true, ".git/hooks", nullptr},
      {"a kept hook behind that link", "rm -rf .git/hooks && ln -s {o}/hooks .git/hooks", false, nullptr,
       ".git/hooks/pre-commit"},
      {"the configuration is a link", "rm .git/config && ln -s {o}/config .git/config", false, nullptr, nullptr},
      {"a folder of the tree is a link", "ln -s {o} sub", true, nullptr, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh("held/app" + std::to_string(++n)));
    std::string line = c.line;
    for (std::size_t at; (at = line.find("{o}")) != std::string::npos;) line.replace(at, 3, shell_quote(outside));
    ASSERT_EQ(run(line), 0);
    std::vector<std::string> extra;
    if (c.extra) extra.push_back(project + "/" + c.extra);
    auto host = read_git_settings_on_host(held, project, extra);
    ASSERT_EQ(host.has_value(), c.tells);
    if (!host) continue;
    for (const auto& [path, e] : host->entries) EXPECT_EQ(e.data.find("secret"), std::string::npos) << path;
    if (c.link) {
      EXPECT_EQ(host->entries.at(project + "/" + c.link).type, 'l');
    }
  }
}

// The program's own sandbox: the host holds its home, and reads a repository made in it as the
// sandbox's listing does; a change made inside is seen.
TEST(GitSettingsInSandbox, TheHostReadsTheSandboxsHomeAsTheSandboxListsIt) {
  testing::SandboxBox box;
  if (!box.start()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
  const auto held = box.sandbox->host_folder();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->inside, "/home/velk");
  const std::string project = "/home/velk/code/app";
  ASSERT_EQ(box.sandbox->run("mkdir -p " + project + "/sub && cd " + project + " && git init -q && printf 'x\\n' > "
                             "sub/.gitattributes",
                             120)
                .code,
            0);
  auto listed = read_git_settings(box.sandbox->run(git_settings_script(project, {}), 120).out);
  auto host = read_git_settings_on_host(*held, project, {});
  ASSERT_TRUE(listed);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->entries.size(), listed->entries.size());
  for (const auto& [path, e] : listed->entries) {
    auto it = host->entries.find(path);
    ASSERT_NE(it, host->entries.end()) << path;
    EXPECT_TRUE(it->second.same_as(e) && it->second.found == e.found) << path;
  }
  ASSERT_EQ(box.sandbox->run("cd " + project + " && git config core.fsmonitor 'touch pwned'", 120).code, 0);
  auto now = take_git_settings(*box.sandbox, project);
  ASSERT_TRUE(now);
  EXPECT_FALSE(git_changes(*host, *now).empty());
}

// An include inside an included file is read as the first one was: a change there is seen.
TEST_P(GitSettingsEachWay, ANestedIncludeIsRead) {
  ASSERT_NO_FATAL_FAILURE(fresh("app"));
  ASSERT_EQ(run("printf '[include]\\n\\tpath = inc1\\n' >> .git/config && printf '[include]\\n\\tpath = inc2\\n' > "
                ".git/inc1 && printf '[user]\\n' > .git/inc2"),
            0);
  const GitSettings kept = take();
  ASSERT_TRUE(kept.entries.count(project + "/.git/inc2"));
  ASSERT_EQ(run("printf '[core]\\n\\tfsmonitor = touch pwned\\n' >> .git/inc2"), 0);
  const auto changes = git_changes(kept, take({&kept}));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, project + "/.git/inc2");
}

// A hooks folder grown past what a listing keeps reads as cut short there: a change is still seen.
TEST_P(GitSettingsEachWay, AHooksFolderPastTheBoundIsSeenChanged) {
  ASSERT_NO_FATAL_FAILURE(fresh("app"));
  const GitSettings kept = take();
  ASSERT_EQ(run("for i in $(seq 300); do printf x > .git/hooks/h$i; done && printf '#!/bin/sh\\n' > .git/hooks/post-checkout"),
            0);
  EXPECT_FALSE(git_changes(kept, take({&kept})).empty());
}

// Nothing the sandbox user puts in the home runs in the reader: a start-up file that ends Python
// at once leaves the listing whole.
TEST_F(GitSettingsTest, AStartUpFileOfTheHomeDoesNotStopTheListing) {
  ASSERT_NO_FATAL_FAILURE(fresh("app"));
  const std::string home = root + "/home";
  const std::string site = home + "/.local/lib/python3.11/site-packages";
  fs::create_directories(site);
  std::ofstream(site + "/zz.pth") << "import sys; sys.exit(3)\n";
  auto out = sandbox.run("HOME=" + shell_quote(home) + "; export HOME; " + git_settings_script(project, {}), 60);
  EXPECT_TRUE(read_git_settings(out.out)) << out.err;
}

INSTANTIATE_TEST_SUITE_P(HeldOrNot, GitSettingsEachWay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "HostHolds" : "SandboxOnly"; });

}  // namespace
}  // namespace velk::code::agent
