// The chat agent's MCP servers in the running program: the window's status command over the
// bridge, first with nothing configured, then with the sandbox user's own configuration holding a
// working server and one that cannot start; the chat agent calling a tool of the working one; and
// chat turns that read the settings and MCP files without a sandbox run.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>


#include "process/stub_model_fixture.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class ChatMcpProcess : public testing::StubModelProgram {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_home_without_cloud("velk-chat-mcp")); }
  std::filesystem::path sandbox_home() const { return home_ / ".velk" / "sandbox" / "home" / "velk"; }
  void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(ChatMcpProcess, StatusListsTheWorkspaceServersAndTheAgentCallsOne) {
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page);

  // Nothing configured and the GitHub server off: an empty list, never "not available".
  json none = testing::invoke(*page, "chat_mcp_status");
  EXPECT_EQ(none, json::array()) << none.dump();

  write(sandbox_home() / "mcp_test_server.py",
        testing::read_file(std::filesystem::path(VELK_SOURCE_DIR) / "src/code/mcp/testdata/mcp_test_server.py"));
  // The user's own file, saved the way the window saves it.
  testing::invoke(*page, "user_mcp_save",
                  {{"text", R"({"mcpServers":{"files":{"command":"python3","args":["/home/velk/mcp_test_server.py"]},)"
                            R"("broken":{"command":"false"}}})"}});
  // The status answers at once, a server still starting named so; asked again until both settled.
  // Parsed keeping the members in the order they were sent.
  nlohmann::ordered_json listed;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto res = testing::post(*page, "/invoke/chat_mcp_status", json::object());
        if (!res || res->status != 200) return false;
        listed = nlohmann::ordered_json::parse(res->body, nullptr, false);
        if (!listed.is_array() || listed.size() != 2u) return false;
        return std::none_of(listed.begin(), listed.end(), [](const auto& o) { return o["status"] == "starting"; });
      },
      60s, 100ms))
      << listed.dump();
  std::map<std::string, nlohmann::ordered_json> by_name;
  for (const auto& o : listed) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : o.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "source", "status", "error", "tools"})) << o.dump();
    by_name[o["name"]] = o;
  }
  EXPECT_EQ(by_name["files"]["status"], "ready") << listed.dump();
  EXPECT_EQ(by_name["files"]["error"], "");
  EXPECT_EQ(by_name["files"]["tools"], 11);
  EXPECT_EQ(by_name["files"]["source"], "/home/velk/.velk-code/mcp.json");
  EXPECT_EQ(by_name["broken"]["status"], "error") << listed.dump();
  EXPECT_NE(by_name["broken"]["error"], "");
  EXPECT_EQ(by_name["broken"]["tools"], 0);

  // The chat agent reaches the same servers: a read-only tool runs without a question.
  testing::use_stub_model(*page, model_.base_url(), "1:stub-model");
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(
      "Thought: ask the server\nAction: mcp\nAction Input: files.echo ::: {\"text\": \"from the chat\"}")));
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: It echoed.")));
  testing::invoke(*page, "start_agent_task", {{"prompt", "Echo through the MCP server"}, {"chat", "c-mcp"}});
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "completed"; }, 60s, 50ms))
      << testing::invoke(*page, "get_agent_state").dump();
  // The task's prompt listed the ready server's tools and the other server as failed.
  auto requests = model_.chat_requests();
  ASSERT_FALSE(requests.empty());
  const std::string& first = requests[0].body;
  EXPECT_NE(first.find("# MCP tools (connected services)"), std::string::npos) << first;
  EXPECT_NE(first.find("- files.echo(text*: string)"), std::string::npos) << first;
  EXPECT_NE(first.find("- broken (failed"), std::string::npos) << first;
  json step;
  for (const auto& s : testing::invoke(*page, "get_agent_steps"))
    if (s["tool"] == "mcp") step = s;
  ASSERT_TRUE(step.is_object());
  EXPECT_TRUE(step["ok"]) << step.dump();
  EXPECT_NE(step["output"].get<std::string>().find("from the chat"), std::string::npos) << step.dump();

  // A task stopped while its MCP call waits tells the server which request it gave up.
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(
      "Thought: wait for the server\nAction: mcp\nAction Input: files.wait ::: {}")));
  testing::invoke(*page, "start_agent_task", {{"prompt", "Wait on the MCP server"}, {"chat", "c-mcp2"}, {"allowAll", true}});
  // The server marks the call's arrival in the sandbox user's home.
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(sandbox_home() / "mcp-waiting"); }, 60s, 50ms));
  const std::string waited = testing::read_file(sandbox_home() / "mcp-waiting");
  testing::invoke(*page, "cancel_agent_task");
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "cancelled"; }, 60s, 50ms))
      << testing::invoke(*page, "get_agent_state").dump();
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(
      "Thought: ask what was cancelled\nAction: mcp\nAction Input: files.cancelled ::: {}")));
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: Seen.")));
  testing::invoke(*page, "start_agent_task", {{"prompt", "Which calls were cancelled?"}, {"chat", "c-mcp3"}, {"allowAll", true}});
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "completed"; }, 60s, 50ms))
      << testing::invoke(*page, "get_agent_state").dump();
  json cancelled;
  for (const auto& s : testing::invoke(*page, "get_agent_steps"))
    if (s["tool"] == "mcp") cancelled = s;
  ASSERT_TRUE(cancelled.is_object());
  // The request id of the wait the stopped task gave up.
  EXPECT_NE(cancelled["output"].get<std::string>().find("[" + waited + "]"), std::string::npos) << cancelled.dump();
}

// A chat turn reads the settings and MCP files without a sandbox run, however recently one of them
// changed: the sandbox user's login profile, which every read through the sandbox sources, counts
// such reads. A file changed a moment ago is seen by the next turn, its server named as starting;
// only a file that names a variable has the login environment read, once while the profile stays
// the same. (The server, at an address that refuses, is named as starting or, once its start has
// failed, as failed.)
TEST_F(ChatMcpProcess, TurnsReadTheSettingsAndMcpFilesWithoutTheSandbox) {
  pid_t pid = -1;
  auto page = start_on_stub(pid);
  ASSERT_TRUE(page);
  const auto reads = [&] {
    const std::string text = testing::read_file(sandbox_home() / "profile-reads");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  const auto named = [](const std::string& prompt, const std::string& server) {
    return prompt.find("- " + server + " (starting)") != std::string::npos ||
           prompt.find("- " + server + " (failed: ") != std::string::npos;
  };
  // One turn; the requests its model got.
  std::size_t asked = 0;
  const auto turn = [&](const std::string& prompt, const std::vector<std::string>& answers) {
    for (const auto& a : answers) script(a);
    testing::invoke(*page, "start_agent_task", {{"prompt", prompt}, {"chat", "c-files"}, {"allowAll", true}});
    EXPECT_TRUE(testing::wait_until(
        [&] { return testing::invoke(*page, "get_agent_state")["status"] == "completed"; }, 60s, 50ms))
        << testing::invoke(*page, "get_agent_state").dump();
    auto requests = model_.chat_requests();
    std::vector<std::string> bodies;
    for (std::size_t i = asked; i < requests.size(); ++i) bodies.push_back(requests[i].body);
    asked = requests.size();
    return bodies;
  };
  // The profile written an hour back: what the host sees of it is settled.
  const std::string profile = testing::react(
      "run_command", "printf 'echo read >> /home/velk/profile-reads\\nexport PROBE_PATH=probed\\n' > /home/velk/.profile && "
                     "touch -d '1 hour ago' /home/velk/.profile");
  turn("Set up the profile", {profile, "Thought: done\nFinal Answer: Set up."});
  turn("Hello again", {"Thought: easy\nFinal Answer: Hello."});
  EXPECT_EQ(reads(), 0u) << "a turn read its files through the sandbox";

  // The user's file and a workspace settings file, written just now.
  const std::string server = testing::react(
      "run_command",
      "mkdir -p /home/velk/.velk-code /home/velk/workspace/.velk && "
      "printf '{\"mcpServers\":{\"probe\":{\"url\":\"http://127.0.0.1:9/mcp\"}}}' > /home/velk/.velk-code/mcp.json && "
      "printf '{\"disabledMcpjsonServers\":[\"x\"]}' > /home/velk/workspace/.velk/settings.local.json");
  const auto third = turn("Add a server", {server, "Thought: done\nFinal Answer: Added."});
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(third[0].find("probe"), std::string::npos);
  const auto fourth = turn("Which servers are there?", {"Thought: easy\nFinal Answer: One."});
  ASSERT_FALSE(fourth.empty());
  EXPECT_TRUE(named(fourth[0], "probe")) << fourth[0];
  EXPECT_EQ(reads(), 0u) << "a turn read its files through the sandbox";

  // A variable in the user's file: the login environment is read once, and the server listed.
  write(sandbox_home() / ".velk-code" / "mcp.json",
        R"({"mcpServers":{"named":{"url":"http://127.0.0.1:9/${PROBE_PATH}"}}})");
  const auto sixth = turn("And now?", {"Thought: easy\nFinal Answer: Named."});
  ASSERT_FALSE(sixth.empty());
  EXPECT_TRUE(named(sixth[0], "named")) << sixth[0];
  turn("Once more", {"Thought: easy\nFinal Answer: Again."});
  EXPECT_EQ(reads(), 1u) << "the login environment was read again while the profile stayed the same";
  json listed;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        listed = testing::invoke(*page, "chat_mcp_status");
        return listed.size() == 1u && listed[0]["status"] != "starting";
      },
      60s, 100ms));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "named");
  EXPECT_EQ(listed[0]["status"], "error") << listed.dump();
}

// The user's own MCP file stops reading (written through the sandbox's home, as an editor in it
// would write it): the server it listed runs on, the window is told at once and, opened in
// Chromium (frontend/e2e/mcp-damage.mjs) in German, shows a notice naming the file; a window opened
// later learns of it from the core's list. Written whole again, the core says so and the notice goes.
TEST_F(ChatMcpProcess, AServerFileThatStopsReadingIsShownInTheWindowUntilItReadsAgain) {
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page);
  testing::invoke(*page, "set_settings", {{"patch", {{"language", "de"}, {"notifications", false}}}});
  write(sandbox_home() / "mcp_test_server.py",
        testing::read_file(std::filesystem::path(VELK_SOURCE_DIR) / "src/code/mcp/testdata/mcp_test_server.py"));
  testing::invoke(*page, "user_mcp_save",
                  {{"text", R"({"mcpServers":{"files":{"command":"python3","args":["/home/velk/mcp_test_server.py"]}}})"}});
  const auto files_state = [&] {
    for (const auto& o : testing::invoke(*page, "chat_mcp_status"))
      if (o.value("name", "") == "files") return o.value("status", "");
    return std::string();
  };
  ASSERT_TRUE(testing::wait_until([&] { return files_state() == "ready"; }, 120s, 100ms));
  const std::string whole = testing::invoke(*page, "user_mcp_read").get<std::string>();
  EventReader events(*page, {{"X-Velk-Token", page->token}});

  const std::string file = "/home/velk/.velk-code/mcp.json";
  const std::filesystem::path shown_out = home_ / "mcp-damage.txt";
  auto env = env_;
  env.push_back("VELK_PAGE_URL=http://127.0.0.1:" + std::to_string(page->port) + "/?token=" + page->token);
  env.push_back("VELK_MCP_FILE=" + file);
  const pid_t node = spawn({"node", std::string(VELK_SOURCE_DIR) + "/frontend/e2e/mcp-damage.mjs"}, env, shown_out);
  ASSERT_GT(node, 0);

  write(sandbox_home() / ".velk-code" / "mcp.json", R"({"mcpServers": {"files": )");
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(R"("file":"/home/velk/.velk-code/mcp.json","kind":"damaged")"); }, 60s, 20ms))
      << events.received();
  const json listed = testing::invoke(*page, "mcp_damaged_files");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("file", ""), file);
  ASSERT_TRUE(testing::wait_until([&] { return testing::read_file(shown_out).find("mcp-damage shown: ") != std::string::npos; },
                                  180s, 100ms))
      << testing::read_file(shown_out);
  const std::string out = testing::read_file(shown_out);
  const auto at = out.find("mcp-damage shown: ") + 18;
  const json shown = json::parse(out.substr(at, out.find('\n', at) - at), nullptr, false);
  EXPECT_EQ(shown.value("title", ""), "Eine MCP-Datei ist nicht lesbar") << out;
  EXPECT_EQ(shown.value("text", ""), "VELK kann die MCP-Serverdatei " + file +
                                         " nicht lesen. Die Server, die sie aufführte, laufen weiter, bis die Datei wieder lesbar ist.")
      << out;
  EXPECT_EQ(files_state(), "ready") << "the server of the damaged file did not keep running";

  write(sandbox_home() / ".velk-code" / "mcp.json", whole);
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(R"("file":"/home/velk/.velk-code/mcp.json","kind":"readable")"); }, 60s, 20ms))
      << events.received();
  EXPECT_EQ(testing::wait_exit(node, std::chrono::minutes(2)), 0) << testing::read_file(shown_out);
  EXPECT_NE(testing::read_file(shown_out).find("mcp-damage gone"), std::string::npos) << testing::read_file(shown_out);
  EXPECT_EQ(testing::invoke(*page, "mcp_damaged_files"), json::array());
  EXPECT_EQ(files_state(), "ready");
}

}  // namespace
}  // namespace velk::app
