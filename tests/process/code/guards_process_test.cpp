// The code agent's guards in the running program: build/velk headless in a home of its own, a
// scripted model on loopback as the paid route, the real sandbox, code sessions and the git panel
// driven over the bridge as the window drives them.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "code/agent/forged_context_check.hpp"
#include "process/code/program_fixture.hpp"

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
};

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

}  // namespace
}  // namespace velk::code::agent
