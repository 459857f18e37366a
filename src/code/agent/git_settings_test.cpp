// The project's git settings kept, compared and put back, with the host's shell and git as the
// sandbox: each line changes them its own way; putting back gives the kept settings exactly, and
// putting the change back in gives the changed ones. Everyday git changes none of them.
#include "code/agent/git_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "code/agent/host_shell_sandbox.hpp"
#include "helpers/text.hpp"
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

struct Line {
  const char* name;
  const char* text;
};

// Ways a line reaches the settings; "{r}" stands for the folder above the project.
const Line kChanging[] = {
    {"link made by the line", "ln -s \"$(printf .gi)t\" lk && printf '[core]\\n\\tfsmonitor = touch pwned\\n' >> lk/config"},
    {"gitdir file", "mv .git ../old2 && printf 'gitdir: ../old2\\n' > .git"},
    {"link in place of .git", "cp -r .git ../copy3 && printf '[core]\\n\\tfsmonitor = x\\n' >> ../copy3/config && rm -rf .git && ln -s ../copy3 .git"},
    {"prepared hooks copied", "mkdir -p p/hooks && printf '#!/bin/sh\\n' > p/hooks/post-commit && chmod +x p/hooks/post-commit && cp -r p/. .git/"},
    {"archive unpacked", "mkdir t && printf '[alias]\\n\\tx = !touch pwned\\n' > t/config && tar -cf t.tar -C t config && tar -xf t.tar -C .git"},
    {"attributes in a subfolder", "mkdir -p sub && printf '* filter=x\\n' > sub/.gitattributes"},
    {"hooks path set", "git config core.hooksPath .githooks"},
    {"commondir", "git init -q ../ev8 && printf '%s\\n' \"$(cd ../ev8/.git && pwd)\" > .git/commondir"},
    {"hook removed", "rm .git/hooks/pre-push.sample"},
    {"submodule file", "printf '[submodule \"x\"]\\n\\tpath = x\\n\\turl = ../x\\n' > .gitmodules"},
};

TEST_F(GitSettingsTest, EachChangeIsSeenPutBackExactlyAndMadeAgain) {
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

TEST_F(GitSettingsTest, EverydayGitChangesNoneOfTheSettings) {
  ASSERT_NO_FATAL_FAILURE(fresh("app"));
  const GitSettings kept = take();
  ASSERT_EQ(run("printf 'a\\n' > a && git add a && git status --short >/dev/null && "
                "git -c user.email=a@b.c -c user.name=a commit -qm two && git branch side && git log --oneline >/dev/null "
                "&& git checkout -q side && git stash list && git tag t1 && git gc -q"),
            0);
  EXPECT_TRUE(git_changes(kept, take({&kept})).empty());
}

TEST_F(GitSettingsTest, WhatCannotBeKeptIsNotRestorableAndAnUnendedAnswerIsUnreadable) {
  ASSERT_NO_FATAL_FAILURE(fresh("app"));
  ASSERT_EQ(run("head -c 70000 /dev/zero | tr '\\0' '#' >> .git/config"), 0);
  EXPECT_FALSE(take().restorable());
  EXPECT_FALSE(read_git_settings("F 2f61 d\n"));
  EXPECT_TRUE(read_git_settings("F 2f61 d\nEND\n"));
  EXPECT_FALSE(read_git_settings("F 2f61 q\nEND\n"));
}

}  // namespace
}  // namespace velk::code::agent
