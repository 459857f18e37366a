// The code agent in the running program: build/velk headless in a home of its own, a scripted
// model on loopback as the paid route, code sessions driven over the bridge as the window drives
// them, the session's events read from the stream.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "process/code/program_fixture.hpp"

namespace velk::code::agent {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

class CodeTurnProcess : public testing::CodeProgramFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_program("velk-codeturn")); }
  bool wait_state(const std::string& state) { return wait_status(state); }
};

TEST_F(CodeTurnProcess, ATurnEditsRunsAsksAndStreamsToTheWindow) {
  app::testing::EventReader events(page_, {{"X-Velk-Token", page_.token}});
  ASSERT_TRUE(app::testing::wait_until([&] { return events.seen(": connected\n\n"); }));
  code("create_folder", {{"name", "app"}, {"git", false}});
  code("save_text", {{"folder", "app"}, {"path", "calc.py"}, {"content", "def add(a, b):\n    return a - b\n"}});
  json s = code("new_session", {{"folder", "app"}, {"mode", "edits"}, {"model", "3:openai/gpt-4.1"}});
  id_ = s["id"];
  ASSERT_FALSE(id_.empty()) << s.dump();

  reply("<read path=\"calc.py\"/>");
  reply("<edit path=\"calc.py\"><old>a - b</old><new>a + b</new></edit>");
  reply("<bash>python3 -c 'from calc import add; print(add(2, 3))'</bash>");
  reply("add returns 5 now.");
  EXPECT_TRUE(code("send", {{"id", id_}, {"prompt", "Fix add"}}).is_object());
  // The command is not read-only: the window is asked, and "always" keeps the rule.
  ASSERT_TRUE(wait_state("permission")) << session().dump();
  code("respond", {{"id", id_}, {"decision", "always"}});
  ASSERT_TRUE(wait_state("idle")) << session().dump();

  json done = session();
  std::vector<std::string> tools;
  std::string answer;
  for (const auto& m : done["messages"]) {
    if (m["kind"] == "tool") {
      tools.push_back(m["tool"]);
      EXPECT_EQ(m["state"], "done") << m.dump();
    }
    if (m["kind"] == "assistant") answer = m["text"];
  }
  EXPECT_EQ(tools, (std::vector<std::string>{"read", "edit", "bash"}));
  EXPECT_EQ(answer, "add returns 5 now.");
  ASSERT_EQ(done["allow"].size(), 1u) << done.dump();
  json file = code("read_text", {{"folder", "app"}, {"path", "calc.py"}});
  EXPECT_NE(file.dump().find("a + b"), std::string::npos) << file.dump();
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[3].body.find("5"), std::string::npos);
  ASSERT_TRUE(app::testing::wait_until([&] { return events.seen("code-event"); }, 10s));

  // A stop while the model writes.
  testkit::Reply stall = testkit::stream_text({"Thinking"});
  stall.stall = true;
  model_.push(stall);
  json sent = code("send", {{"id", id_}, {"prompt", "Think long"}});
  // The kept rule now lies in the project's own settings: the folder is trusted only on the answer.
  ASSERT_TRUE(wait_state("permission")) << session().dump();
  EXPECT_EQ(session()["messages"].back()["tool"], "trust");
  code("respond", {{"id", id_}, {"decision", "allow"}});
  ASSERT_TRUE(app::testing::wait_until([&] { return model_.request_count() > 4; }, 30s))
      << sent.dump() << "\n" << session()["messages"].dump();
  code("cancel", {{"id", id_}});
  ASSERT_TRUE(wait_state("idle"));
  json after = session();
  EXPECT_EQ(after["messages"].back()["text"], "Stopped.") << after["messages"].back().dump();

  // Rewinding the first turn puts calc.py back; a fork and a side question answer over the bridge.
  std::string first = after["checkpoints"][0]["id"];
  json forked = code("fork_session", {{"id", id_}, {"checkpoint", first}});
  EXPECT_EQ(forked["parent"], id_);
  model_.push(testkit::stream_text({"It fixed add."}));
  json side = code("side_question", {{"id", id_}, {"text", "What did you do?"}});
  EXPECT_EQ(side["answer"], "It fixed add.");
  json rewound = code("rewind", {{"id", id_}, {"checkpoint", first}});
  EXPECT_EQ(rewound["prompt"], "Fix add");
  file = code("read_text", {{"folder", "app"}, {"path", "calc.py"}});
  EXPECT_NE(file.dump().find("a - b"), std::string::npos) << file.dump();
  events.stop();
}

// A team whose parts would run at the same time over the same files does not start: the model is
// told which parts clash, and no sub-agent asks the model.
TEST_F(CodeTurnProcess, ATeamWhosePartsShareFilesInOneWaveIsNotStarted) {
  app::testing::invoke(page_, "set_settings", {{"patch", {{"swarm_enabled", true}, {"swarm_max_workers", 2}}}});
  code("create_folder", {{"name", "teamwork"}, {"git", false}});
  open_session("teamwork", "auto");
  reply("<task id=\"1\" claims=\"docs\" description=\"Intro\">Write docs/intro.md</task>"
        "<task id=\"2\" claims=\"docs/usage.md\" description=\"Usage\">Write docs/usage.md</task>");
  reply("The team did not start; nothing was written.");
  code("send", {{"id", id_}, {"prompt", "Write the docs as a team"}});
  ASSERT_TRUE(app::testing::wait_until([&] { return model_.chat_requests().size() == 2u && status() == "idle"; }, 60s,
                                       20ms))
      << session().dump();
  const std::string told = model_.chat_requests()[1].body;
  EXPECT_NE(told.find("Team not started: Parts 1 and 2 run at the same time but claim the same files."),
            std::string::npos)
      << told;
  EXPECT_FALSE(std::filesystem::exists(in_sandbox("code/teamwork/docs")));
}

// What the window and the model are handed about paths stays in bounds: a glob over a deep tree
// names each path at most 400 characters long, cut with an ellipsis, and a sub-agent saved from the
// window gets only tool names the code agent has (a typo is refused, not saved as no tools).
TEST_F(CodeTurnProcess, ListingsCutLongPathsAndSubAgentsGetOnlyKnownTools) {
  code("create_folder", {{"name", "deep"}, {"git", false}});
  std::string deep;
  for (int i = 0; i < 5; ++i) deep += std::string(90, static_cast<char>('a' + i)) + "/";
  deep += "leaf.txt";
  ASSERT_GT(deep.size(), 400u);
  code("save_text", {{"folder", "deep"}, {"path", deep}, {"content", "x\n"}});
  open_session("deep", "edits");
  reply("<glob pattern=\"**/*.txt\"/>");
  reply("Found it.");
  code("send", {{"id", id_}, {"prompt", "Find the text files"}});
  ASSERT_TRUE(app::testing::wait_until([&] { return model_.chat_requests().size() == 2u && status() == "idle"; }, 60s,
                                       20ms))
      << session().dump();
  const std::string seen = model_.chat_requests()[1].body;
  EXPECT_NE(seen.find(deep.substr(0, 400) + "\u2026"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(deep), std::string::npos) << seen;

  EXPECT_EQ(code("agent_save", {{"folder", "deep"}, {"name", "reviewer"}, {"tools", json::array({"read", "gerp"})}}, 422)
                .value("error", ""),
            "Unknown tool name: gerp");
  EXPECT_FALSE(std::filesystem::exists(in_sandbox("code/deep/.velk/agents/reviewer.md")));
  code("agent_save", {{"folder", "deep"}, {"name", "reviewer"}, {"tools", json::array({"read", "grep"})}});
  EXPECT_EQ(app::testing::read_file(in_sandbox("code/deep/.velk/agents/reviewer.md")),
            "---\nname: reviewer\ndescription: \ntools: read, grep\n---\n\n");
}

// The code agent offers its tools to the model as native tools; a model that answers with native
// calls gets them run like calls written in the reply: here a read and an edit, the edit's old and
// new text carrying a quote, an ampersand and a tag, which the text form must hand over unchanged.
TEST_F(CodeTurnProcess, NativeToolCallsRunAsTheCodeAgentsOwnCalls) {
  code("create_folder", {{"name", "native"}, {"git", false}});
  code("save_text", {{"folder", "native"}, {"path", "notes.txt"}, {"content", "say \"a & b\" <b>\n"}});
  open_session("native", "edits");
  model_.push(testkit::sse_reply({testkit::content_delta("Let me look."),
                                  testkit::tool_call_delta(0, "read", R"({"path":"notes.txt"})"),
                                  testkit::finish_event("tool_calls")}));
  const json edit = {{"path", "notes.txt"}, {"old", "\"a & b\" <b>"}, {"new", "\"a &amp; c\" </b>"}};
  model_.push(testkit::sse_reply({testkit::tool_call_delta(0, "edit", edit.dump().substr(0, 20)),
                                  testkit::tool_call_delta(0, "", edit.dump().substr(20)),
                                  testkit::finish_event("tool_calls")}));
  reply("Changed.");
  code("send", {{"id", id_}, {"prompt", "Change the note"}});
  ASSERT_TRUE(app::testing::wait_until([&] { return model_.chat_requests().size() == 3u && status() == "idle"; }, 60s,
                                       20ms))
      << session().dump();

  const json first = model_.chat_requests()[0].json();
  ASSERT_TRUE(first.contains("tools") && first["tools"].is_array()) << first.dump();
  std::vector<std::string> offered;
  for (const auto& t : first["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_EQ(offered.size(), 20u) << first.dump();
  EXPECT_NE(std::find(offered.begin(), offered.end(), "edit"), offered.end()) << first.dump();
  std::vector<std::string> ran;
  for (const auto& m : tools()) {
    ran.push_back(m["tool"]);
    EXPECT_EQ(m["state"], "done") << m.dump();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"read", "edit"}));
  EXPECT_EQ(app::testing::read_file(in_sandbox("code/native/notes.txt")), "say \"a &amp; c\" </b>\n");
}

// A stream whose finish is followed by one more piece that only carries the usage (an empty delta,
// "finish_reason": null) and then the body's end, without the end mark, is a whole answer: the
// turn shows it once, asks the model once and reports no broken answer.
TEST_F(CodeTurnProcess, AFinishFollowedByTheUsageInAPieceOfItsOwnIsAWholeAnswer) {
  code("create_folder", {{"name", "late"}, {"git", false}});
  open_session("late", "edits");
  model_.push(testkit::sse_reply({testkit::content_delta("All "), testkit::content_delta("done."),
                                  testkit::finish_event("stop"), testkit::late_usage_event(testkit::usage_json(30, 4))},
                                 false));
  EXPECT_TRUE(code("send", {{"id", id_}, {"prompt", "Say done"}}).is_object());
  ASSERT_TRUE(app::testing::wait_until([&] { return model_.request_count() >= 1; }, 60s));
  const auto answered = [&] {
    const json now = session();
    for (const auto& m : now["messages"])
      if (m["kind"] == "assistant") return true;
    return false;
  };
  ASSERT_TRUE(app::testing::wait_until(answered, 60s)) << session().dump();
  ASSERT_TRUE(wait_state("idle")) << session().dump();
  std::vector<std::string> answers, errors;
  const json done = session();
  for (const auto& m : done["messages"]) {
    if (m["kind"] == "assistant") answers.push_back(m["text"]);
    if (m["kind"] == "error") errors.push_back(m["text"]);
  }
  EXPECT_EQ(answers, std::vector<std::string>{"All done."}) << session()["messages"].dump();
  EXPECT_TRUE(errors.empty()) << session()["messages"].dump();
  EXPECT_EQ(model_.chat_requests().size(), 1u);
}

// An app's slash command in the running program: the app is not installed in this sandbox, so the
// model is told so, with where the user can choose it, and works on the rest of the message.
TEST_F(CodeTurnProcess, AnAppSlashCommandOfAnAppNotInstalledSaysWhereToChooseIt) {
  code("create_folder", {{"name", "art"}, {"git", false}});
  ASSERT_NO_FATAL_FAILURE(open_session("art", "edits"));
  reply("CurveZorv is not installed; it can be chosen in the settings.");
  EXPECT_TRUE(code("send", {{"id", id_}, {"prompt", "/logo make a logo"}}).is_object());
  ASSERT_TRUE(wait_state("idle")) << session().dump();
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 1u) << session().dump();
  const json messages = requests[0].json()["messages"];
  ASSERT_FALSE(messages.empty());
  const json& last = messages.back();
  const std::string sent = last["content"].is_string() ? last["content"].get<std::string>() : last["content"].dump();
  EXPECT_TRUE(sent.starts_with("make a logo\n\n[VELK: this task fits CurveZorv, which is not installed. Tell the user it "
                               "can be chosen in the settings under System, programs of the sandbox.]"))
      << sent;
}

// A picture sent with a message, as the window's composer sends it: the turn keeps it on the user's
// message and hands it to the model with the text; a picture alone is a message too.
TEST_F(CodeTurnProcess, APictureSentWithAMessageReachesTheModel) {
  // A 1x1 PNG.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==";
  code("create_folder", {{"name", "pics"}, {"git", false}});
  ASSERT_NO_FATAL_FAILURE(open_session("pics", "edits"));
  for (const std::string prompt : {"What is on it?", "  "}) {
    SCOPED_TRACE(prompt);
    const std::size_t before = model_.chat_requests().size();
    reply("A single dot.");
    EXPECT_TRUE(code("send", {{"id", id_}, {"prompt", prompt}, {"image", "data:image/png;base64," + png}}).is_object());
    ASSERT_TRUE(app::testing::wait_until([&] { return model_.chat_requests().size() > before && status() == "idle"; },
                                         60s, 20ms))
        << session().dump();
    const json now = session();
    json user;
    for (const auto& m : now["messages"])
      if (m["kind"] == "user") user = m;
    ASSERT_TRUE(user.is_object()) << now.dump();
    EXPECT_EQ(user.value("image", ""), "data:image/png;base64," + png) << user.dump();
    const std::string body = model_.chat_requests().back().body;
    EXPECT_NE(body.find(png), std::string::npos) << body.substr(0, 4000);
    EXPECT_NE(body.find("image_url"), std::string::npos) << body.substr(0, 4000);
  }
}

}  // namespace
}  // namespace velk::code::agent
