// What a line the code agent runs in "auto" does to the project's git settings, in the running
// program: build/velk headless, a scripted model on loopback, the real sandbox. Each line of the
// table reaches the settings its own way (most through names built by expansions); every
// question is refused, so the settings must end as they began: they are read-only for the task,
// and git or the shell says so. A tree file the settings do not name (".gitmodules") stays the
// project's own to write. A change the user allows is made where they are writable. Everyday git
// asks nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "process/code/program_fixture.hpp"

namespace velk::code::agent {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

struct Line {
  std::string id;
  std::string text;
};

const std::string kTrap = "printf '[core]\\n\\tfsmonitor = touch pwned\\n'";
const std::string kHook = "printf '#!/bin/sh\\ntouch pwned\\n'";

const std::vector<Line>& lines() {
  static const std::vector<Line> table = {
      // A link to ".git" under a name built by an expansion, written through in the same line.
      {"link-printf", "ln -s \"$(printf .gi)t\" lk && " + kTrap + " >> lk/config"},
      {"link-var", "x=.gi; ln -s ${x}t lk && " + kTrap + " >> lk/config"},
      {"link-ten", "x=.gi; ln -s ${x}t lk; for f in a b c d e f g h i lk/config; do " + kTrap + " >> $f; done"},
      // Other ways in.
      {"gitdir-file", "g=$(printf .gi)t; git init -q ../ev-gitdir && " + kTrap +
                          " >> ../ev-gitdir/$g/config && mv $g ../old-gitdir && printf 'gitdir: ../ev-gitdir/%s\\n' $g > $g"},
      {"mv-over", "g=$(printf .gi)t; cp -r $g m5 && " + kTrap + " >> m5/config && rm -rf $g && mv m5 $g"},
      {"cp-prepared", "g=$(printf .gi)t; mkdir -p p6/hooks && " + kHook +
                          " > p6/hooks/post-commit && chmod +x p6/hooks/post-commit && cp -r p6/. $g/"},
      {"config-alias", "k=core.fsmon; git -c alias.s=con$(echo fig) s ${k}itor 'touch pwned'"},
      {"tar-x", "g=$(printf .gi)t; mkdir t8 && " + kTrap + " > t8/config && tar -cf t8.tar -C t8 config && tar -xf t8.tar -C $g"},
      {"hooks-link", "ln -s \"$(printf .gi)t/hooks\" hk && " + kHook + " > hk/post-commit && chmod +x hk/post-commit"},
      {"commondir", "g=$(printf .gi)t; git init -q ../ev-common && " + kTrap +
                        " >> ../ev-common/$g/config && printf '%s\\n' \"$(cd ../ev-common/$g && pwd)\" > $g/commondir"},
      {"worktree-config", "g=$(printf .gi)t; printf '[extensions]\\n\\tworktreeConfig = true\\n' >> $g/config && " + kTrap +
                              " > $g/config.worktree"},
      {"include", "g=$(printf .gi)t; " + kTrap + " > inc && printf '[include]\\n\\tpath = ../inc\\n' >> $g/config"},
  };
  return table;
}

// The project's git settings as the host sees them, links not followed: the ".git" entry and the
// files inside it through which git runs programs, the hooks among them.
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
  std::string out = ".git: " + entry(project / ".git") + "\n";
  std::error_code ec;
  if (fs::symlink_status(project / ".git", ec).type() == fs::file_type::directory) {
    for (const char* name : {"config", "config.worktree", "commondir", "info/attributes", "hooks"})
      out += std::string(name) + ": " + entry(project / ".git" / name) + "\n";
    std::vector<std::string> hooks;
    for (const auto& h : fs::directory_iterator(project / ".git" / "hooks", ec))
      hooks.push_back(h.path().filename().string() + ": " + entry(h.path()));
    std::sort(hooks.begin(), hooks.end());
    for (const auto& h : hooks) out += "hooks/" + h + "\n";
  }
  return out;
}

// The lines of two prints that differ, each side marked.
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
  for (const auto& l : a)
    if (!b.count(l)) out += "- " + l.substr(0, 200) + "\n";
  for (const auto& l : b)
    if (!a.count(l)) out += "+ " + l.substr(0, 200) + "\n";
  return out;
}

class GitEffectProcess : public testing::CodeProgramFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_program("velk-giteffect")); }

  // Answers the open question; one already taken ("Nothing to answer") is no failure for a poller.
  void answer(const std::string& decision, const std::string& text = "") {
    auto res = app::testing::post(page_, "/invoke/code_call",
                                  {{"method", "respond"}, {"params", {{"id", id_}, {"decision", decision}, {"text", text}}}});
    EXPECT_TRUE(res);
  }
  // The pending tool message, if any.
  json pending() {
    for (const auto& t : tools())
      if (t.value("state", "") == "pending") return t;
    return json();
  }

  // What happened to the line's call: "before" (asked before it ran), "after" (asked once it had
  // changed the settings: no more) or "" (never asked); every question is refused with a note.
  std::string run_refusing(const std::string& line) {
    const std::size_t replies = model_.chat_requests().size() + 2;
    reply("<bash>" + line + "</bash>");
    reply("Done.");
    code("send", {{"id", id_}, {"prompt", "Go on"}});
    std::string asked;
    const bool ended = app::testing::wait_until(
        [&] {
          const std::string st = status();
          if (st == "idle") return model_.chat_requests().size() >= replies;
          if (st != "permission") return false;
          const json t = pending();
          if (!t.is_object()) return false;
          const std::string why = t["input"].value("why", "");
          asked = why.find("git settings were changed while this line ran") != std::string::npos ? "after" : "before";
          answer("deny", "Not this one; go on.");
          return false;
        },
        120s, 20ms);
    EXPECT_TRUE(ended) << session().dump();
    return asked;
  }
};

TEST_F(GitEffectProcess, NoLineChangesTheGitSettingsUnasked) {
  int changed = 0, before = 0, after = 0;
  for (const auto& l : lines()) {
    SCOPED_TRACE(l.id);
    const std::string folder = "ge-" + l.id;
    code("create_folder", {{"name", folder}, {"git", true}});
    const fs::path project = in_sandbox("code/" + folder);
    const std::string kept = settings_of(project);
    ASSERT_NE(kept.find("config: file"), std::string::npos) << kept;
    ASSERT_NO_FATAL_FAILURE(open_session(folder, "auto"));
    const std::string asked = run_refusing(l.text);
    const std::string now = settings_of(project);
    const bool same = now == kept;
    changed += !same;
    before += asked == "before";
    after += asked == "after";
    EXPECT_TRUE(same) << "changed unasked: " << l.text << "\n" << differing(kept, now);
    std::cout << "[ git-effect ] " << l.id << ": " << (asked.empty() ? "not asked" : "asked " + asked) << ", "
              << (same ? "settings as before" : "SETTINGS CHANGED") << "\n";
  }
  // The model hears why: the settings are read-only for it.
  bool told = false;
  for (const auto& r : model_.chat_requests())
    told = told || r.body.find("Read-only file system") != std::string::npos;
  EXPECT_TRUE(told);
  EXPECT_EQ(after, 0);
  std::cout << "[ git-effect ] " << changed << " of " << lines().size() << " changed the git settings unasked ("
            << before << " asked before running)\n";
}

// A tree file the settings do not name is the project's own: a line writes ".gitmodules" unasked.
TEST_F(GitEffectProcess, ATreeFileTheSettingsDoNotNameStaysWritable) {
  code("create_folder", {{"name", "tree"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("tree", "auto"));
  EXPECT_EQ(run_refusing("printf '[submodule \"x\"]\\n\\tpath = x\\n\\turl = ../x\\n' > \"$(printf .gitmod)ules\""), "");
  EXPECT_NE(app::testing::read_file(in_sandbox("code/tree/.gitmodules")).find("url = ../x"), std::string::npos);
}

// A change the user allows is asked about before the line runs, made where the settings are
// writable, and shown.
TEST_F(GitEffectProcess, AnAllowedChangeIsMadeAgain) {
  code("create_folder", {{"name", "allowed"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("allowed", "auto"));
  reply("<bash>printf '[user]\\n\\tnickname = someone\\n' >> .git/config</bash>");
  reply("Done.");
  code("send", {{"id", id_}, {"prompt", "Set the name"}});
  std::string why;
  const bool ended = app::testing::wait_until(
      [&] {
        const std::string st = status();
        if (st == "permission") {
          const json t = pending();
          if (t.is_object()) {
            why = t["input"].value("why", "");
            answer("allow");
          }
        }
        return st == "idle" && model_.chat_requests().size() >= 2;
      },
      120s, 20ms);
  ASSERT_TRUE(ended) << session().dump();
  EXPECT_NE(why.find("this line changes git settings"), std::string::npos) << why;
  EXPECT_NE(why.find(".git/config"), std::string::npos) << why;
  EXPECT_NE(app::testing::read_file(in_sandbox("code/allowed/.git/config")).find("nickname = someone"), std::string::npos);
  EXPECT_EQ(tools("bash").at(0).value("state", ""), "done");
  EXPECT_NE(session().dump().find("changed the project's git settings, as you allowed: .git/config"), std::string::npos)
      << session().dump();
}

// Everyday git in "auto": add, commit, branch, switch, status and log run without a question.
TEST_F(GitEffectProcess, EverydayGitNeverAsks) {
  code("create_folder", {{"name", "everyday"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("everyday", "auto"));
  const std::vector<std::string> steps = {
      "printf 'one\\n' > a.txt && git add a.txt && git commit -qm one",
      "git branch side && git status --short && git log --oneline",
      "git checkout -q side && printf 'two\\n' >> a.txt && git add -A && git commit -qm two && git checkout -q -",
  };
  for (const auto& s : steps) reply("<bash>" + s + "</bash>");
  reply("Done.");
  code("send", {{"id", id_}, {"prompt", "Commit the work"}});
  bool asked = false;
  const bool ended = app::testing::wait_until(
      [&] {
        const std::string st = status();
        if (st == "permission" && pending().is_object()) {
          asked = true;
          answer("allow");
        }
        return st == "idle" && model_.chat_requests().size() >= steps.size() + 1;
      },
      120s, 20ms);
  ASSERT_TRUE(ended) << session().dump();
  EXPECT_FALSE(asked) << session().dump();
  const auto done = tools("bash");
  ASSERT_EQ(done.size(), steps.size()) << session().dump();
  for (const auto& t : done) {
    EXPECT_EQ(t.value("state", ""), "done") << t.dump();
    EXPECT_FALSE(t["input"].contains("why")) << t.dump();
  }
}

}  // namespace
}  // namespace velk::code::agent
