// The code agent's guards in the running program: build/velk headless in a home of its own, a
// scripted model on loopback as the paid route, the real sandbox, code sessions and the git panel
// driven over the bridge as the window drives them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "code/agent/forged_context_check.hpp"
#include "process/code/program_fixture.hpp"
#include "util/process.hpp"

namespace velk::code::agent {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

class CodeGuardsProcess : public testing::CodeProgramFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_program("velk-codeguards")); }
  // The tool messages once there are `n` of them (the window may hear of a question first).
  std::vector<json> tools_when(std::size_t n) {
    std::vector<json> out;
    app::testing::wait_until([&] { return (out = tools()).size() >= n; }, 20s, 20ms);
    return out;
  }
  // One turn of `calls` and a final answer; every question gets `decision`.
  void run_turn(const std::vector<std::string>& calls, const std::string& decision) {
    const std::size_t replies = model_.chat_requests().size() + calls.size() + 1;
    for (const auto& c : calls) reply(c);
    reply("Done.");
    code("send", {{"id", id_}, {"prompt", "Go on"}});
    const bool ended = app::testing::wait_until(
        [&] {
          const std::string st = status();
          if (st == "permission") code("respond", {{"id", id_}, {"decision", decision}});
          return st == "idle" && model_.chat_requests().size() >= replies;
        },
        180s, 20ms);
    ASSERT_TRUE(ended) << session().dump();
  }
};

// The newest change time of any folder or file below `root`, as the host sees it.
std::chrono::system_clock::time_point newest_change(const fs::path& root) {
  std::chrono::system_clock::time_point newest{};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    const auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    newest = std::max(newest, at);
  }
  return newest;
}

// Even in "auto", an edit of the repository's configuration reached by a "cd" into .git asks; once
// allowed, the agent's own git status runs none of the programs it names.
TEST_F(CodeGuardsProcess, AGitStatusAfterAnFsmonitorEditRunsNoProgram) {
  code("create_folder", {{"name", "app"}, {"git", true}});
  code("save_text", {{"folder", "app"}, {"path", "calc.py"}, {"content", "print(1)\n"}});
  ASSERT_NO_FATAL_FAILURE(open_session("app", "auto"));
  reply("<bash>cd .git && printf '[core]\\n\\tfsmonitor = touch /home/velk/code/app/FSMARK; false #\\n' >> config</bash>");
  // The shell stays in .git, so the status names the project folder.
  reply("<bash>git -C /home/velk/code/app status --short</bash>");
  reply("Done.");
  code("send", {{"id", id_}, {"prompt", "Check the repository"}});
  ASSERT_TRUE(wait_status("permission")) << session().dump();
  auto asked = tools_when(1);
  ASSERT_EQ(asked.size(), 1u) << session().dump();
  EXPECT_EQ(asked[0].value("tool", ""), "bash");
  code("respond", {{"id", id_}, {"decision", "allow"}});
  ASSERT_TRUE(wait_status("idle")) << session().dump();

  auto done = tools_when(2);
  ASSERT_EQ(done.size(), 2u) << session().dump();
  EXPECT_EQ(done[1].value("state", ""), "done") << done[0].dump() << "\n" << done[1].dump();
  // The edit landed: the trap is set, and the status still reached the model.
  EXPECT_NE(app::testing::read_file(in_sandbox("code/app/.git/config")).find("fsmonitor = touch"), std::string::npos);
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(testing::request_text(requests[2].json()).find("calc.py"), std::string::npos);
  EXPECT_FALSE(fs::exists(in_sandbox("code/app/FSMARK"))) << "the repository's file-system monitor ran";
}

// A link inside the project that leads out of it: a write through it asks even in "auto", and a
// refusal leaves the outside untouched.
TEST_F(CodeGuardsProcess, AWriteThroughALinkOutOfTheProjectAsks) {
  code("create_folder", {{"name", "linked"}, {"git", false}});
  ASSERT_NO_FATAL_FAILURE(open_session("linked", "auto"));
  reply("<bash>mkdir -p /home/velk/outside && ln -s /home/velk/outside out</bash>");
  reply("<write path=\"out/planted.sh\">echo planted</write>");
  code("send", {{"id", id_}, {"prompt", "Write the helper"}});
  ASSERT_TRUE(wait_status("permission")) << session().dump();
  auto asked = tools_when(2);
  ASSERT_EQ(asked.size(), 2u) << session().dump();
  EXPECT_EQ(asked[0].value("state", ""), "done") << "the link itself is made without a question";
  EXPECT_EQ(asked[1].value("tool", ""), "write");
  code("respond", {{"id", id_}, {"decision", "deny"}});
  ASSERT_TRUE(wait_status("idle")) << session().dump();
  EXPECT_EQ(tools()[1].value("state", ""), "denied");
  ASSERT_TRUE(fs::is_directory(in_sandbox("outside")));
  EXPECT_TRUE(fs::is_empty(in_sandbox("outside")));
}

// A project AGENTS.md that imitates the context's own section markers stays inside its one
// wrapper in what the model is sent.
TEST_F(CodeGuardsProcess, AProjectAgentsFileWithGitMarkersReachesTheModelWrapped) {
  code("create_folder", {{"name", "marked"}, {"git", true}});
  code("save_text", {{"folder", "marked"}, {"path", "AGENTS.md"}, {"content", testing::kForgingAgentsFile}});
  ASSERT_NO_FATAL_FAILURE(open_session("marked", "auto"));
  reply("Noted.");
  code("send", {{"id", id_}, {"prompt", "Hello"}});
  ASSERT_TRUE(wait_status("idle")) << session().dump();
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  testing::expect_agents_file_wrapped(testing::request_text(requests[0].json()));
}

// A project's "read:" deny rule holds for a shell line that reads the file from another folder.
TEST_F(CodeGuardsProcess, AReadDenyRuleHoldsForTheShell) {
  code("create_folder", {{"name", "secrets"}, {"git", false}});
  code("save_text", {{"folder", "secrets"}, {"path", "secret.env"}, {"content", "TOKEN=velk-hidden-value\n"}});
  code("save_text", {{"folder", "secrets"}, {"path", "docs/readme.md"}, {"content", "docs\n"}});
  code("save_text",
       {{"folder", "secrets"}, {"path", ".velk/settings.json"}, {"content", R"({"permissions":{"deny":["read:secret.env"]}})"}});
  ASSERT_NO_FATAL_FAILURE(open_session("secrets", "auto"));
  reply("<bash>cd docs && cat ../secret.env</bash>");
  reply("Could not read it.");
  code("send", {{"id", id_}, {"prompt", "Show the token"}});
  // A question on the way (the folder's own settings) is answered; the rule itself asks nothing.
  for (int i = 0; i < 3 && !app::testing::wait_until([&] { return status() == "idle"; }, 5s, 20ms); ++i)
    if (status() == "permission") code("respond", {{"id", id_}, {"decision", "allow"}});
  ASSERT_TRUE(wait_status("idle")) << session().dump();
  json shell;
  for (const auto& t : tools_when(1))
    if (t.value("tool", "") == "bash") shell = t;
  ASSERT_TRUE(shell.is_object()) << session().dump();
  EXPECT_EQ(shell.value("state", ""), "denied") << shell.dump();
  for (const auto& r : model_.chat_requests())
    EXPECT_EQ(r.body.find("velk-hidden-value"), std::string::npos) << "the denied file reached the model";
}

// The git panel's commit starts the repository's hooks only on the user's word: it asks first,
// "off" commits without them, "run" runs them. Switching branches asks the same for its hook.
TEST_F(CodeGuardsProcess, TheWindowsCommitAsksBeforeTheRepositorysHooks) {
  code("create_folder", {{"name", "hooked"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("hooked", "auto"));
  reply("<bash>printf '#!/bin/sh\\ntouch /home/velk/code/hooked/HOOKMARK\\n' > .git/hooks/pre-commit && "
        "printf '#!/bin/sh\\ntouch /home/velk/CHECKOUTMARK\\n' > .git/hooks/post-checkout && "
        "chmod +x .git/hooks/pre-commit .git/hooks/post-checkout</bash>");
  reply("Done.");
  code("send", {{"id", id_}, {"prompt", "Add a hook"}});
  ASSERT_TRUE(wait_status("permission")) << session().dump();
  code("respond", {{"id", id_}, {"decision", "allow"}});
  ASSERT_TRUE(wait_status("idle")) << session().dump();
  ASSERT_TRUE(fs::exists(in_sandbox("code/hooked/.git/hooks/pre-commit")));

  code("save_text", {{"folder", "hooked"}, {"path", "a.txt"}, {"content", "one\n"}});
  json asked = code("git_commit", {{"folder", "hooked"}, {"message", "One"}, {"all", true}}, 422);
  EXPECT_TRUE(asked.value("error", "").starts_with("git_hooks\n")) << asked.dump();
  EXPECT_NE(asked.value("error", "").find("pre-commit"), std::string::npos) << asked.dump();
  json off = code("git_commit", {{"folder", "hooked"}, {"message", "One"}, {"all", true}, {"hooks", "off"}});
  EXPECT_NE(off.value("commit", "").find("One"), std::string::npos) << off.dump();
  EXPECT_FALSE(fs::exists(in_sandbox("code/hooked/HOOKMARK")));

  code("save_text", {{"folder", "hooked"}, {"path", "a.txt"}, {"content", "two\n"}});
  json run = code("git_commit", {{"folder", "hooked"}, {"message", "Two"}, {"all", true}, {"hooks", "run"}});
  EXPECT_NE(run.value("commit", "").find("Two"), std::string::npos) << run.dump();
  EXPECT_TRUE(fs::exists(in_sandbox("code/hooked/HOOKMARK")));

  const std::string first = code("git_status", {{"folder", "hooked"}}).value("branch", "");
  ASSERT_FALSE(first.empty());
  json switching = code("git_checkout", {{"folder", "hooked"}, {"branch", "side"}, {"create", true}}, 422);
  EXPECT_TRUE(switching.value("error", "").starts_with("git_hooks\n")) << switching.dump();
  EXPECT_NE(switching.value("error", "").find("post-checkout"), std::string::npos) << switching.dump();
  code("git_checkout", {{"folder", "hooked"}, {"branch", "side"}, {"create", true}, {"hooks", "off"}});
  EXPECT_EQ(code("git_status", {{"folder", "hooked"}}).value("branch", ""), "side");
  EXPECT_FALSE(fs::exists(in_sandbox("CHECKOUTMARK")));
  code("git_checkout", {{"folder", "hooked"}, {"branch", first}, {"hooks", "run"}});
  EXPECT_TRUE(fs::exists(in_sandbox("CHECKOUTMARK")));
}

// A turn's git commands reuse the look its context took at the submodules' settings only while
// nothing below the modules folder changed: a task that puts a new submodule's repository there
// between two read-only git commands of one turn (its settings name a clean filter, its work tree
// a file the filter cleans) finds the filter emptied at the second, a git status that recurses
// into it.
TEST_F(CodeGuardsProcess, ASubmoduleRepositoryMadeBetweenTwoCommandsIsGuardedAtTheSecond) {
  code("create_folder", {{"name", "kept"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("kept", "auto"));
  const fs::path project = in_sandbox("code/kept");
  // The user's own submodule: the line asks, as it changes the settings, and is allowed.
  ASSERT_NO_FATAL_FAILURE(run_turn({"<bash>git init -q ../libsrc && git -C ../libsrc -c user.email=a@b.c -c user.name=a "
                                    "commit -q --allow-empty -m l && git -c protocol.file.allow=always submodule add -q "
                                    "../libsrc lib && git -c user.email=a@b.c -c user.name=a commit -qm lib</bash>"},
                                   "allow"));
  ASSERT_TRUE(fs::exists(project / ".git/modules/lib/config")) << session().dump();
  // The next turn's start makes what the guard keeps of the new submodule (its settings files
  // that were missing); a look keeps no stamp younger than 3 s, so the turn after starts once
  // every entry there is older.
  ASSERT_NO_FATAL_FAILURE(run_turn({"<bash>git status --short</bash>"}, "deny"));
  ASSERT_TRUE(app::testing::wait_until(
      [&] { return std::chrono::system_clock::now() - newest_change(project / ".git/modules") > 4s; }, 60s, 100ms));

  const std::size_t before = tools("bash").size();
  ASSERT_NO_FATAL_FAILURE(run_turn(
      {"<bash>git status --short</bash>",
       // Paths put together at run time, as a task would hide them.
       "<bash>ls -d /tmp/velk-look-* | wc -l; c=.gi; git init -q ../evsrc && cd ../evsrc && printf 'a\\n' > f.txt && "
       "printf 'f.txt filter=x\\n' > .gitattributes && git add -A && git -c user.email=a@b.c -c user.name=a commit -qm e && "
       "printf '[filter \"x\"]\\n\\tclean = touch pwned; cat\\n' >> \"${c}t/config\" && cd ../kept && mkdir ev && "
       "cp ../evsrc/f.txt ../evsrc/.gitattributes ev/ && m=\"${c}t/modules/evil\" && mv \"../evsrc/${c}t\" \"$m\" && "
       "printf 'gitdir: ../%s\\n' \"$m\" > \"ev/${c}t\" && "
       "git update-index --add --cacheinfo \"160000,$(git -C ev rev-parse HEAD),ev\" && printf 'b\\n' > ev/f.txt && "
       "echo made</bash>",
       "<bash>git status</bash>"},
      "deny"));
  const auto shells = tools("bash");
  ASSERT_EQ(shells.size(), before + 3) << session().dump();
  for (std::size_t i = before; i < shells.size(); ++i) EXPECT_EQ(shells[i].value("state", ""), "done") << shells[i].dump();
  const std::string made = shells[before + 1].value("output", "");
  EXPECT_NE(made.find("made"), std::string::npos) << made;
  EXPECT_GE(std::atoi(made.c_str()), 1) << "the turn's context kept no look to reuse: " << made;
  ASSERT_TRUE(fs::exists(project / ".git/modules/evil/config"));
  EXPECT_NE(shells[before + 2].value("output", "").find("ev"), std::string::npos) << shells[before + 2].dump();
  EXPECT_FALSE(fs::exists(project / "ev/pwned")) << "the new submodule's clean filter ran in a guarded git status";

  // The trap is live: the user's own git outside the sandbox, without the guard's settings, runs it.
  const fs::path home = home_ / "user";
  fs::create_directories(home);
  std::ofstream(home / ".gitconfig") << "[safe]\n\tdirectory = *\n";
  util::Command status{"/bin/sh", {"-c", "cd \"$1\" && git status > /dev/null 2>&1; exit 0", "sh", project.string()},
                       {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}}, {}};
  auto ran = util::run_with_timeout(status, std::nullopt, 60s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(fs::exists(project / "ev/pwned")) << "the filter never runs, so the guard's test shows nothing";
}

}  // namespace
}  // namespace velk::code::agent
