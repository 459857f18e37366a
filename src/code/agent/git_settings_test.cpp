// The project's git settings kept, compared and put back, with the host's shell and git as the
// sandbox, its folder held by the host or not: each line changes them its own way; putting back
// gives the kept settings exactly, and putting the change back in gives the changed ones. Everyday
// git changes none of them. Where the host reads them itself, it reads what the sandbox's listing
// reads, and never follows a link.
#include "code/agent/git_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "code/agent/host_shell_sandbox.hpp"
#include "code/agent/test_support.hpp"
#include "helpers/text.hpp"
#include "testkit/skip.hpp"
#include "util/test_tempdir.hpp"

namespace velk::code::agent {
namespace {

namespace fs = std::filesystem;
using helpers::code::shell_quote;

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
    {"attributes in a subfolder", "mkdir -p sub && printf '* filter=x\\n' > sub/.gitattributes", true},
    {"hooks path set", "git config core.hooksPath .githooks", false},
    {"commondir", "git init -q ../ev8 && printf '%s\\n' \"$(cd ../ev8/.git && pwd)\" > .git/commondir", false},
    {"hook removed", "rm .git/hooks/pre-push.sample", true},
    {"submodule file", "printf '[submodule \"x\"]\\n\\tpath = x\\n\\turl = ../x\\n' > .gitmodules", true},
};

TEST_P(GitSettingsEachWay, EachChangeIsSeenPutBackExactlyAndMadeAgain) {
  int n = 0;
  for (const auto& line : kChanging) {
    SCOPED_TRACE(line.name);
    ASSERT_NO_FATAL_FAILURE(fresh("app" + std::to_string(++n)));
    const GitSettings kept = take();
    ASSERT_TRUE(kept.restorable());
    ASSERT_EQ(run(line.text), 0);
    const GitSettings changed = take({&kept});
    const auto changes = git_changes(kept, changed);
    ASSERT_FALSE(changes.empty());
    ASSERT_TRUE(put_back(sandbox, changes));
    const GitSettings back = take({&kept, &changed});
    EXPECT_TRUE(git_changes(kept, back).empty()) << changes.front().path;
    // The user's own hooks folder was never among the settings to remove.
    EXPECT_EQ(text(".githooks/pre-commit"), "mine\n");
    // Allowed: the changed version goes back in.
    ASSERT_TRUE(put_back(sandbox, git_changes(changed, back)));
    EXPECT_TRUE(git_changes(changed, take({&kept, &changed})).empty());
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

TEST_P(GitSettingsEachWay, WhatCannotBeKeptIsNotRestorableAndAnUnendedAnswerIsUnreadable) {
  ASSERT_NO_FATAL_FAILURE(fresh("app"));
  ASSERT_EQ(run("head -c 70000 /dev/zero | tr '\\0' '#' >> .git/config"), 0);
  EXPECT_FALSE(take().restorable());
  EXPECT_FALSE(read_git_settings("F 2f61 d\n"));
  EXPECT_TRUE(read_git_settings("F 2f61 d\nEND\n"));
  EXPECT_FALSE(read_git_settings("F 2f61 q\nEND\n"));
}

// The host's reading, where it tells, is the sandbox's listing entry for entry: before and after
// every line, and after everyday git.
TEST_F(GitSettingsTest, TheHostReadsWhatTheSandboxReads) {
  const HostFolder held{root, root};
  auto same = [&](const std::vector<std::string>& extra, bool tells) {
    auto host = read_git_settings_on_host(held, project, extra);
    ASSERT_EQ(host.has_value(), tells);
    if (!host) return;
    auto listed = read_git_settings(sandbox.run(git_settings_script(project, extra), 60).out);
    ASSERT_TRUE(listed);
    EXPECT_EQ(host->entries.size(), listed->entries.size());
    for (const auto& [path, e] : listed->entries) {
      auto it = host->entries.find(path);
      ASSERT_NE(it, host->entries.end()) << path;
      EXPECT_EQ(it->second.found, e.found) << path;
      EXPECT_TRUE(it->second.same_as(e)) << path << " " << it->second.type << " " << e.type;
    }
  };
  int n = 0;
  for (const auto& line : kChanging) {
    SCOPED_TRACE(line.name);
    ASSERT_NO_FATAL_FAILURE(fresh("app" + std::to_string(++n)));
    ASSERT_NO_FATAL_FAILURE(same({}, true));
    const auto before = read_git_settings_on_host(held, project, {});
    std::vector<std::string> kept;
    for (const auto& [path, e] : before->entries) kept.push_back(path);
    ASSERT_EQ(run(line.text), 0);
    ASSERT_NO_FATAL_FAILURE(same(kept, line.host_tells));
  }
  ASSERT_NO_FATAL_FAILURE(fresh("everyday"));
  ASSERT_EQ(run("mkdir -p node_modules/x sub/deep && printf '* -text\\n' > sub/deep/.gitattributes && "
                "printf 'x\\n' > node_modules/x/.gitattributes && ln -s sub linked && git add -A && "
                "git -c user.email=a@b.c -c user.name=a commit -qm two && git gc -q"),
            0);
  ASSERT_NO_FATAL_FAILURE(same({}, true));
}

// Links the project's folders hold, pointing out of the held folder, are never followed by the
// host: it reads the link itself, or leaves the reading to the sandbox.
TEST_F(GitSettingsTest, TheHostNeverFollowsALinkOutOfTheFolder) {
  const std::string outside = root + "/outside";
  fs::create_directories(outside + "/hooks");
  std::ofstream(outside + "/config") << "secret\n";
  std::ofstream(outside + "/hooks/pre-commit") << "secret\n";
  std::ofstream(outside + "/.gitattributes") << "secret\n";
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
      {"an attributes file is a link", "ln -s {o}/.gitattributes .gitattributes", false, nullptr, nullptr},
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

INSTANTIATE_TEST_SUITE_P(HeldOrNot, GitSettingsEachWay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "HostHolds" : "SandboxOnly"; });

}  // namespace
}  // namespace velk::code::agent
