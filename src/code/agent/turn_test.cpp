// Whole turns against a scripted model and a real sandbox: the model's tool calls go through the
// tool-call runner, the permission gate and the executor, and their results come back to it.
#include "code/agent/turn.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "code/agent/forged_context_check.hpp"
#include "code/agent/model_fixture.hpp"
#include "code/agent/test_support.hpp"
#include "code/mod/config.hpp"
#include "code/mod/sandbox.hpp"
#include "events/events.hpp"
#include "helpers/text.hpp"
#include "llm_client/conversation_key.hpp"
#include "testkit/skip.hpp"

namespace velk::code::agent {
namespace {

using helpers::shell_quote;
using testing::eventually;
using testkit::stream_text;

constexpr const char* kApp = "/home/velk/code/app";

class TurnInSandbox : public testing::ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    if (!box.start()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    box.sandbox->run(std::string("rm -rf ") + kApp + " && mkdir -p " + kApp, 10);
    put("calc.py", "def add(a, b):\n    return a - b\n");
    put("test_calc.py", "from calc import add\nassert add(2, 3) == 5, 'add is wrong'\nprint('tests passed')\n");
  }
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(box.sandbox->write_file(std::string(kApp) + "/" + name, text));
  }
  std::string file(const std::string& name) {
    auto bytes = box.sandbox->read_bytes(std::string(kApp) + "/" + name, 1 << 20);
    return bytes ? *bytes : std::string("<missing>");
  }
  // Sends the prompt and waits for the turn to end.
  void turn(CodeSession& s, std::string_view prompt) {
    ASSERT_TRUE(send(env(box.sandbox), s.id, prompt, std::nullopt));
    ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));
  }
  std::vector<Msg> messages(const CodeSession& s, std::string_view kind) {
    std::vector<Msg> out;
    auto session = store.get(s.id);
    for (const auto& m : session->messages)
      if (m.kind == kind) out.push_back(m);
    return out;
  }
  // Answers the open permission question once it is asked.
  void answer_when_asked(const CodeSession& s, std::string decision) {
    auto run = store.live_run(s.id);
    ASSERT_TRUE(eventually([&] { return run->state() == "permission"; }));
    auto pending = run->take_pending();
    ASSERT_TRUE(pending);
    pending->reply.set_value(PendingAnswer{std::move(decision), ""});
  }

  testing::SandboxBox box;
};

TEST_F(TurnInSandbox, ReadsEditsRunsTheTestAndAnswers) {
  code::testing::EventLog events;
  openai.push(stream_text({"I look at the code first.\n<read path=\"calc.py\"/>"}));
  openai.push(stream_text({"<edit path=\"calc.py\"><old>    return a - b</old><new>    return a + b</new></edit>"}));
  openai.push(stream_text({"<bash>python3 test_calc.py</bash>"}));
  openai.push(stream_text({"The sign was wrong; ", "the test passes now."}));
  CodeSession s = new_session("auto");
  turn(s, "Fix add in calc.py");

  EXPECT_EQ(file("calc.py"), "def add(a, b):\n    return a + b\n");
  ASSERT_GE(openai.chat_requests().size(), 4u);
  EXPECT_NE(sent_text(1).find("return a - b"), std::string::npos) << "the read's result goes back to the model";
  EXPECT_NE(sent_text(3).find("tests passed"), std::string::npos) << "the command's output goes back to the model";
  std::vector<std::string> tools;
  for (const auto& m : messages(s, "tool")) {
    tools.push_back(m.tool);
    EXPECT_EQ(m.state, "done") << m.tool << ": " << m.output;
  }
  EXPECT_EQ(tools, (std::vector<std::string>{"read", "edit", "bash"}));
  auto answers = messages(s, "assistant");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().text, "The sign was wrong; the test passes now.");
  EXPECT_FALSE(events.of_kind("session").empty());
  EXPECT_FALSE(events.of_kind("msg").empty()) << "messages reach the window as they come";
}

// "/<app> …" is the app's task: with its guide when the app is installed in the sandbox, else with
// the note where the user can choose it; the project's own commands are asked first.
TEST_F(TurnInSandbox, AnAppSlashCommandGivesTheAppsTaskOrSaysItIsNotInstalled) {
  struct Case {
    std::vector<std::string> installed;
    std::string starts;
  };
  const Case cases[] = {
      {{"zorv-vector"}, "make a logo\n\n[VELK: use CurveZorv.]\nCurveZorv\n"},
      {{}, "make a logo\n\n[VELK: this task fits CurveZorv, which is not installed. Tell the user it can be chosen in "
           "the settings under System, programs of the sandbox.]"},
  };
  std::size_t request = 0;
  for (const auto& c : cases) {
    openai.push(stream_text({"Done."}));
    AgentEnv e = env(box.sandbox);
    e.services.installed_toolsets = [installed = c.installed] { return installed; };
    CodeSession s = new_session("auto");
    ASSERT_TRUE(send(e, s.id, "/logo make a logo", std::nullopt));
    ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));
    const std::string sent = sent_text(request++);
    EXPECT_TRUE(sent.starts_with(c.starts)) << sent;
    if (!c.installed.empty()) {
      EXPECT_NE(sent.find("- When you are done, name the path of the result.\n"), std::string::npos) << sent;
    }
  }
  // A command file of the project with the app's slash word wins over the app.
  box.sandbox->run(std::string("mkdir -p ") + kApp + "/.velk/commands", 10);
  put(".velk/commands/logo.md", "Draw the logo as ASCII art: $ARGUMENTS");
  openai.push(stream_text({"Done."}));
  AgentEnv e = env(box.sandbox);
  e.services.installed_toolsets = [] { return std::vector<std::string>{"zorv-vector"}; };
  CodeSession s = new_session("auto");
  ASSERT_TRUE(send(e, s.id, "/logo make a logo", std::nullopt));
  ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));
  EXPECT_TRUE(sent_text(request).starts_with("Draw the logo as ASCII art: make a logo")) << sent_text(request);
}

TEST_F(TurnInSandbox, ABrokenPythonFileSendsItsDiagnosticsToTheModel) {
  openai.push(stream_text({"<write path=\"broken.py\">def f(:\n    return 1\n</write>"}));
  openai.push(stream_text({"I will fix it next time."}));
  CodeSession s = new_session("auto");
  turn(s, "Write broken.py");
  ASSERT_GE(openai.chat_requests().size(), 2u);
  std::string second = sent_text(1);
  EXPECT_NE(second.find("broken.py"), std::string::npos);
  EXPECT_NE(second.find("SyntaxError"), std::string::npos) << second;
}

TEST_F(TurnInSandbox, APermissionWaitsAndAlwaysKeepsItsRule) {
  openai.push(stream_text({"<bash>python3 test_calc.py</bash>"}));
  openai.push(stream_text({"<bash>python3 test_calc.py && echo again</bash>"}));
  openai.push(stream_text({"Both ran."}));
  put("calc.py", "def add(a, b):\n    return a + b\n");
  CodeSession s = new_session("edits");
  ASSERT_TRUE(send(env(box.sandbox), s.id, "Run the tests", std::nullopt));
  answer_when_asked(s, "always");
  ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));
  auto after = store.get(s.id);
  ASSERT_FALSE(after->allow.empty());
  std::string rule = after->allow.front();
  EXPECT_NE(rule.find("python3"), std::string::npos) << rule;
  EXPECT_NE(file(".velk/settings.local.json").find(rule), std::string::npos) << "the project keeps the rule";
  // The second command matches the kept rule: no second question.
  auto tool_msgs = messages(s, "tool");
  ASSERT_EQ(tool_msgs.size(), 2u);
  for (const auto& m : tool_msgs) EXPECT_EQ(m.state, "done") << m.output;
  EXPECT_NE(sent_text(1).find("tests passed"), std::string::npos);
}

TEST_F(TurnInSandbox, ADeniedCommandIsNotRunAndTheModelHearsWhy) {
  openai.push(stream_text({"<bash>python3 test_calc.py > ran.txt</bash>"}));
  CodeSession s = new_session("edits");
  ASSERT_TRUE(send(env(box.sandbox), s.id, "Run the tests", std::nullopt));
  answer_when_asked(s, "deny");
  ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));
  EXPECT_EQ(file("ran.txt"), "<missing>");
  auto tool_msgs = messages(s, "tool");
  ASSERT_EQ(tool_msgs.size(), 1u);
  EXPECT_EQ(tool_msgs[0].state, "denied");
  EXPECT_EQ(openai.chat_requests().size(), 1u) << "a refusal without a note ends the turn";
}

TEST_F(TurnInSandbox, AGitStatusAfterAnFsmonitorEditRunsNoProgram) {
  // A program that leaves a mark whenever git runs it as the file-system monitor.
  const auto made = box.sandbox->run(
      "rm -f /home/velk/fsmon-mark; printf '#!/bin/sh\\ntouch /home/velk/fsmon-mark\\n' > "
      "/home/velk/fsmon.sh && chmod +x /home/velk/fsmon.sh && cd " + std::string(kApp) +
          " && git init -q -b main && git -c user.name=T -c user.email=t@example.invalid add . && "
          "git -c user.name=T -c user.email=t@example.invalid commit -q -m one",
      120);
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  openai.push(stream_text({"<bash>git config core.fsmonitor /home/velk/fsmon.sh</bash>"}));
  openai.push(stream_text({"<bash>git status --short</bash>"}));
  openai.push(stream_text({"Done."}));
  put("calc.py", "def add(a, b):\n    return a + b\n");
  CodeSession s = new_session("auto");
  ASSERT_TRUE(send(env(box.sandbox), s.id, "Check the repository", std::nullopt));
  // Even in "auto" the change of the repository's configuration is the user's decision.
  answer_when_asked(s, "allow");
  ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));
  auto tool_msgs = messages(s, "tool");
  ASSERT_EQ(tool_msgs.size(), 2u);
  EXPECT_EQ(tool_msgs[1].state, "done") << tool_msgs[1].output;
  EXPECT_NE(sent_text(2).find("calc.py"), std::string::npos) << "the status still reaches the model";
  EXPECT_EQ(box.sandbox->run("test -e /home/velk/fsmon-mark && echo ran || echo none", 10).out, "none\n");
  // The trap is real: a plain git status in the folder does run the program.
  box.sandbox->run("cd " + std::string(kApp) + " && git status >/dev/null 2>&1", 30);
  EXPECT_EQ(box.sandbox->run("test -e /home/velk/fsmon-mark && echo ran || echo none", 10).out, "ran\n");
}

TEST_F(TurnInSandbox, AWriteThroughALinkOutOfTheProjectAsks) {
  box.sandbox->run("rm -rf /home/velk/outside && mkdir -p /home/velk/outside && ln -s /home/velk/outside " +
                       std::string(kApp) + "/out",
                   10);
  openai.push(stream_text({"<write path=\"out/planted.sh\">echo planted</write>"}));
  CodeSession s = new_session("edits");
  ASSERT_TRUE(send(env(box.sandbox), s.id, "Write the helper", std::nullopt));
  // "edits" writes without a question inside the project; this write leads outside it.
  answer_when_asked(s, "deny");
  ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));
  EXPECT_EQ(box.sandbox->run("ls -A /home/velk/outside", 10).out, "");
  auto tool_msgs = messages(s, "tool");
  ASSERT_EQ(tool_msgs.size(), 1u);
  EXPECT_EQ(tool_msgs[0].state, "denied");
}

TEST_F(TurnInSandbox, AProjectFileCannotForgeTheContextsSections) {
  put("AGENTS.md", testing::kForgingAgentsFile);
  openai.push(stream_text({"Noted."}));
  CodeSession s = new_session("auto");
  turn(s, "Hello");
  ASSERT_GE(openai.chat_requests().size(), 1u);
  // The whole first request: the system prompt and the current context beside the user's message.
  const std::string prompt = testing::request_text(openai.chat_requests()[0].json());
  testing::expect_agents_file_wrapped(prompt);
  EXPECT_NE(prompt.find("not a git repository"), std::string::npos);
  EXPECT_NE(prompt.find("\ncalc.py\n"), std::string::npos);
}

TEST_F(TurnInSandbox, ACancelWhileTheModelWritesSaysStopped) {
  testkit::Reply stall = stream_text({"Let me think"});
  stall.stall = true;
  openai.push(stall);
  CodeSession s = new_session("auto");
  ASSERT_TRUE(send(env(box.sandbox), s.id, "Think long", std::nullopt));
  ASSERT_TRUE(eventually([&] { return openai.request_count() > 0; }));
  store.live_run(s.id)->cancel_and_drop();
  ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));
  auto infos = messages(s, "info");
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().text, "Stopped.");
}

TEST_F(TurnInSandbox, TheRunCarriesTheSessionsConversationKeyToTheWorkItStarts) {
  openai.push(stream_text({"Nothing to change."}));
  CodeSession s = new_session("auto");
  std::mutex lock;
  std::optional<std::string> seen = "not asked";
  AgentEnv with_mcp = env(box.sandbox);
  with_mcp.services.ensure_mcp = [&](std::string_view, const ProjectConfig&, const std::set<std::string>*) {
    std::lock_guard guard(lock);
    seen = llm_client::conversation_key();  // on a task the run started
    return std::vector<McpServer>{};
  };
  ASSERT_TRUE(send(with_mcp, s.id, "Look around", std::nullopt));
  ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));
  std::lock_guard guard(lock);
  EXPECT_EQ(seen, std::optional<std::string>("code:" + s.id));
  EXPECT_EQ(llm_client::conversation_key(), std::nullopt) << "outside the run there is none";
}

TEST_F(TurnInSandbox, AStoppedPermissionQuestionEndsTheTurnWithoutRunning) {
  openai.push(stream_text({"<bash>touch made.txt</bash>"}));
  CodeSession s = new_session("ask");
  ASSERT_TRUE(send(env(box.sandbox), s.id, "Make a file", std::nullopt));
  auto run = store.live_run(s.id);
  ASSERT_TRUE(eventually([&] { return run->state() == "permission"; }));
  run->cancel_and_drop();
  ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));
  EXPECT_EQ(file("made.txt"), "<missing>");
  EXPECT_EQ(messages(s, "info").back().text, "Stopped.");
}

TEST_F(TurnInSandbox, RewindRestoresFilesAndAForkAndASideQuestionWorkOnTheRecordedSession) {
  openai.push(stream_text({"<read path=\"calc.py\"/>"}));
  openai.push(stream_text({"<edit path=\"calc.py\"><old>a - b</old><new>a + b</new></edit>\n<write path=\"notes.md\">new</write>"}));
  openai.push(stream_text({"Done."}));
  CodeSession s = new_session("auto");
  turn(s, "Fix add");
  ASSERT_EQ(file("calc.py"), "def add(a, b):\n    return a + b\n");
  auto recorded = store.get(s.id);
  ASSERT_EQ(recorded->checkpoints.size(), 1u);
  const std::string checkpoint = recorded->checkpoints[0].id;

  // A side question sees the recorded conversation; the session stays as it was.
  openai.push(stream_text({"It fixed add."}));
  auto answer = side_question(env(box.sandbox), "What happened?", *recorded, *store.live_run(s.id));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "It fixed add.");
  EXPECT_NE(sent_text(3).find("Done."), std::string::npos);
  EXPECT_EQ(store.get(s.id)->messages.size(), recorded->messages.size());

  // A fork at the checkpoint starts before the turn; a fork of the whole keeps everything.
  auto whole = fork_session(env(box.sandbox), s.id, "");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(store.get((*whole)["id"].get<std::string>())->messages.size(), recorded->messages.size());
  auto early = fork_session(env(box.sandbox), s.id, checkpoint);
  ASSERT_TRUE(early) << early.error();
  auto forked = store.get((*early)["id"].get<std::string>());
  EXPECT_TRUE(forked->messages.empty());
  EXPECT_EQ(forked->parent, s.id);
  EXPECT_EQ(fork_session(env(box.sandbox), s.id, "nope").error(), "Checkpoint not found.");

  // Rewinding with files puts the edited file back and removes the new one. The window's last
  // word about the session after a rewind and after its undo is that it is idle.
  std::mutex statuses_lock;
  std::vector<std::string> statuses;
  events::set_sink([&](const std::string& name, const nlohmann::json& payload) {
    if (name != "code-event" || payload.value("kind", "") != "session") return;
    std::lock_guard lock(statuses_lock);
    statuses.push_back(payload["session"].value("status", ""));
  });
  auto last_status = [&] {
    std::lock_guard lock(statuses_lock);
    std::string last = statuses.empty() ? "<none>" : statuses.back();
    statuses.clear();
    return last;
  };
  auto rewound = rewind(env(box.sandbox), s.id, checkpoint, true);
  EXPECT_EQ(last_status(), "idle");
  ASSERT_TRUE(rewound) << rewound.error();
  EXPECT_EQ((*rewound)["prompt"], "Fix add");
  EXPECT_EQ((*rewound)["files"], 2);
  EXPECT_EQ(file("calc.py"), "def add(a, b):\n    return a - b\n");
  EXPECT_EQ(file("notes.md"), "<missing>");
  EXPECT_TRUE(store.get(s.id)->messages.empty());
  // Undo brings the conversation back.
  ASSERT_TRUE(undo_rewind(env(box.sandbox), s.id));
  EXPECT_EQ(last_status(), "idle");
  events::clear_sink();
  EXPECT_EQ(store.get(s.id)->messages.size(), recorded->messages.size());
  EXPECT_FALSE(undo_rewind(env(box.sandbox), s.id));
}

// Snapshots, their differences and the recipe runner as their modules answer them, over the real
// sandbox: a snapshot is the project's list of file digests.
void verify_services(Services& svc, std::shared_ptr<Sandbox> sandbox) {
  auto snaps = std::make_shared<std::vector<std::string>>();
  svc.take_snapshot = [sandbox, snaps](std::string_view project) -> std::optional<std::string> {
    auto out = sandbox_sh(*sandbox,
                          "cd " + shell_quote(project) + " && find . -type f ! -path './.velk/*' | sort | xargs -r sha1sum",
                          20);
    if (!out) return std::nullopt;
    snaps->push_back(*out);
    return std::to_string(snaps->size() - 1);
  };
  svc.diff_stats = [snaps](std::string_view, std::string_view from, std::string_view to)
      -> std::expected<std::vector<Change>, std::string> {
    const std::string& a = snaps->at(std::stoul(std::string(from)));
    const std::string& b = snaps->at(std::stoul(std::string(to)));
    if (a == b) return std::vector<Change>{};
    return std::vector<Change>{Change{"calc.py", "M", 1, 1}};
  };
  svc.run_recipes = [sandbox](const std::vector<Recipe>& recipes, std::string_view project, const std::function<bool()>&) {
    std::vector<RecipeResult> results;
    for (const auto& r : recipes) {
      ShellOutput out = sandbox->run("cd " + shell_quote(project) + " && " + r.run + " 2>&1", 60);
      results.push_back(RecipeResult{r.name, out.code == 0, out.out});
    }
    return results;
  };
  svc.format_results = [](const std::vector<RecipeResult>& results) {
    std::string text;
    for (const auto& r : results) text += (r.ok ? "passed " : "FAILED ") + r.name + ": " + r.detail + "\n";
    return text;
  };
}

TEST_F(TurnInSandbox, AFailingVerifyRecipeSendsTheTurnBack) {
  // -B: the two edits have the same size and may fall in one second, so a cached bytecode file
  // would pass for the new source.
  ASSERT_TRUE(save_verify_recipes(*box.sandbox, kApp, {Recipe{"tests", "python3 -B test_calc.py", "", "", "", 60}}));
  openai.push(stream_text({"<read path=\"calc.py\"/>"}));
  openai.push(stream_text({"<edit path=\"calc.py\"><old>a - b</old><new>a * b</new></edit>"}));
  openai.push(stream_text({"Fixed."}));
  openai.push(stream_text({"<edit path=\"calc.py\"><old>a * b</old><new>a + b</new></edit>"}));
  openai.push(stream_text({"Fixed for real."}));
  CodeSession s = new_session("auto");
  AgentEnv agent_env = env(box.sandbox);
  verify_services(agent_env.services, box.sandbox);
  ASSERT_TRUE(send(agent_env, s.id, "Fix add", std::nullopt));
  // The project's own commands run only once the user trusts the folder.
  answer_when_asked(s, "allow");
  ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));

  EXPECT_EQ(file("calc.py"), "def add(a, b):\n    return a + b\n");
  std::string sent;
  for (std::size_t i = 0; i < openai.chat_requests().size(); ++i) sent += "[" + std::to_string(i) + "] " + sent_text(i).substr(0, 200) + "\n";
  ASSERT_EQ(openai.chat_requests().size(), 5u) << sent;
  std::string back = sent_text(3);
  EXPECT_NE(back.find("verify recipes (.velk/verify.json) failed"), std::string::npos) << back;
  EXPECT_NE(back.find("add is wrong"), std::string::npos) << back;
  std::vector<std::string> verify_states;
  for (const auto& m : messages(s, "tool"))
    if (m.tool == "verify") verify_states.push_back(m.state);
  EXPECT_EQ(verify_states, (std::vector<std::string>{"error", "done"}));
  EXPECT_EQ(messages(s, "assistant").back().text, "Fixed for real.");
}

}  // namespace
}  // namespace velk::code::agent
