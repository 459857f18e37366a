// The reference MCP servers from npm (installed by scripts/install-deps into tools/mcp-servers) in
// the running program: configured in the sandbox user's own file the way the window saves it, then
// used in the very next code turn and chat turn, over standard streams and over Streamable HTTP;
// one process per configured server, whichever agent uses it; a server that cannot start is named
// as failed and answers at once; the window's status answers at once while a server starts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "process/code/program_fixture.hpp"
#include "runtime/runtime.hpp"
#include "testkit/skip.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

const fs::path kPackages = fs::path(VELK_SOURCE_DIR) / "tools" / "mcp-servers" / "node_modules";
const std::string kModules = "/home/velk/npm/node_modules/@modelcontextprotocol";
const std::string kEverything = kModules + "/server-everything/dist/index.js";
const std::string kFilesystem = kModules + "/server-filesystem/dist/index.js";

class McpServersProcess : public code::agent::testing::CodeProgramFixture {
 protected:
  void SetUp() override {
    std::string missing;
    if (!runtime::sandbox_installed()) missing = "bubblewrap";
    else if (!fs::exists(kPackages / "@modelcontextprotocol")) missing = "tools/mcp-servers (scripts/install-deps)";
    else if (!fs::exists("/usr/bin/node")) missing = "node";
    if (!missing.empty()) VELK_SKIP_OR_FAIL() << missing;
    ASSERT_NO_FATAL_FAILURE(start_program("velk-mcp-npm"));
    // Chat turns ask their own stub; code sessions name the paid model of the fixture.
    testing::use_stub_model(page_, chat_.base_url(), "1:stub-model");
    // The packages as files of the sandbox user's own.
    std::error_code ec;
    const fs::path target = in_sandbox("npm/node_modules");
    fs::create_directories(target.parent_path(), ec);
    fs::copy(kPackages, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    ASSERT_FALSE(ec) << ec.message();
    code("create_folder", {{"name", "p"}, {"git", false}});
    code("save_text", {{"folder", "p"}, {"path", "greeting.txt"}, {"content", "hello from the project\n"}});
  }

  // Sends the prompt and answers every question of the turn with "allow" until it is idle again.
  void run_code_turn(const std::string& prompt) {
    code("send", {{"id", id_}, {"prompt", prompt}});
    for (int asked = 0; asked < 10; ++asked) {
      std::string now;
      ASSERT_TRUE(wait_until(
          [&] {
            now = status();
            return now == "permission" || now == "idle";
          },
          120s, 50ms))
          << session().dump();
      if (now == "idle") return;
      code("respond", {{"id", id_}, {"decision", "allow"}});
      ASSERT_TRUE(wait_until([&] { return status() != "permission"; }, 30s, 20ms));
    }
    FAIL() << "the turn kept asking: " << session().dump();
  }
  // One chat task with the scripted answers; its MCP steps.
  std::vector<json> run_chat_turn(const std::string& prompt, const std::vector<std::string>& answers) {
    for (const auto& a : answers) chat_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(a)));
    invoke(page_, "start_agent_task", {{"prompt", prompt}, {"chat", "c-mcp-npm"}, {"allowAll", true}});
    EXPECT_TRUE(wait_until([&] { return invoke(page_, "get_agent_state")["status"] == "completed"; }, 120s, 50ms))
        << invoke(page_, "get_agent_state").dump();
    std::vector<json> steps;
    for (const auto& s : invoke(page_, "get_agent_steps"))
      if (s.value("tool", "") == "mcp") steps.push_back(s);
    return steps;
  }
  // Node processes of this machine (the sandbox's are this machine's too) running `script` with
  // `word` among their arguments.
  static int node_processes(const std::string& script, const std::string& word = "") {
    int found = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string cmdline = read_file(entry.path() / "cmdline");
      std::vector<std::string> argv;
      for (std::size_t at = 0; at < cmdline.size();) {
        std::size_t end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        argv.push_back(cmdline.substr(at, end - at));
        at = end + 1;
      }
      if (argv.size() < 2 || fs::path(argv[0]).filename() != "node" || argv[1] != script) continue;
      if (word.empty() || std::find(argv.begin() + 2, argv.end(), word) != argv.end()) ++found;
    }
    return found;
  }
  static std::string mcp_call(const std::string& server, const std::string& tool, const json& args) {
    return "<mcp server=\"" + server + "\" tool=\"" + tool + "\">" + args.dump() + "</mcp>";
  }

  testkit::OllamaStub chat_;
  std::mt19937 rng_{std::random_device{}()};
};

// Standard streams: the servers are saved in the user's file and the very next code turn calls
// each of them, then the very next chat turn; both reach the same single process of each server.
TEST_F(McpServersProcess, ServersJustSavedAnswerTheNextCodeTurnAndChatTurnFromOneProcessEach) {
  const json file = {{"mcpServers",
                      {{"everything", {{"command", "node"}, {"args", {kEverything, "stdio"}}}},
                       {"files", {{"command", "node"}, {"args", {kFilesystem, "/home/velk/code/p"}}}},
                       {"broken", {{"command", "false"}}}}}};
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", file.dump()}}), nullptr);

  ASSERT_NO_FATAL_FAILURE(open_session("p", "edits"));
  // Many tools in all: the parameters first, as the prompt asks.
  reply("<tools_detail names=\"everything.echo, files.read_text_file\"/>");
  reply(mcp_call("everything", "echo", {{"message", "from the code turn"}}));
  reply(mcp_call("files", "read_text_file", {{"path", "/home/velk/code/p/greeting.txt"}}));
  reply(mcp_call("broken", "anything", json::object()));
  reply("Done.");
  ASSERT_NO_FATAL_FAILURE(run_code_turn("Use the MCP servers"));
  auto calls = tools("mcp");
  ASSERT_EQ(calls.size(), 3u) << session().dump();
  EXPECT_EQ(calls[0]["state"], "done") << calls[0].dump();
  EXPECT_NE(calls[0].value("output", "").find("from the code turn"), std::string::npos) << calls[0].dump();
  EXPECT_EQ(calls[1]["state"], "done") << calls[1].dump();
  EXPECT_NE(calls[1].value("output", "").find("hello from the project"), std::string::npos) << calls[1].dump();
  // The server that cannot start answers with its failure, not as unknown.
  EXPECT_EQ(calls[2]["state"], "error") << calls[2].dump();
  EXPECT_NE(calls[2].value("output", "").find("MCP broken: "), std::string::npos) << calls[2].dump();
  EXPECT_EQ(calls[2].value("output", "").find("Unknown MCP server"), std::string::npos) << calls[2].dump();

  const auto steps = run_chat_turn(
      "Use the MCP servers", {react("mcp_detail", "everything.echo, files.read_text_file"),
                              react("mcp", R"(everything.echo ::: {"message": "from the chat turn"})"),
                              react("mcp", R"(files.read_text_file ::: {"path": "/home/velk/code/p/greeting.txt"})"),
                              "Thought: done\nFinal Answer: Both answered."});
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_TRUE(steps[0]["ok"]) << steps[0].dump();
  EXPECT_NE(steps[0]["output"].get<std::string>().find("from the chat turn"), std::string::npos) << steps[0].dump();
  EXPECT_TRUE(steps[1]["ok"]) << steps[1].dump();
  EXPECT_NE(steps[1]["output"].get<std::string>().find("hello from the project"), std::string::npos) << steps[1].dump();
  // The chat's prompt named the server that failed as failed, with its tools none.
  const std::string prompt = chat_.chat_requests().at(0).body;
  EXPECT_NE(prompt.find("- broken (failed"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("- broken (starting)"), std::string::npos) << prompt;

  // One process per configured server, used by both agents.
  EXPECT_EQ(node_processes(kEverything, "stdio"), 1);
  EXPECT_EQ(node_processes(kFilesystem), 1);
  // The window's list says the same as the prompts.
  std::map<std::string, std::string> states;
  for (const auto& s : invoke(page_, "chat_mcp_status")) states[s.value("name", "")] = s.value("status", "");
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"broken", "error"}, {"everything", "ready"}, {"files", "ready"}}));
}

// Streamable HTTP: the user starts the server in a terminal of the code window, then saves its
// address; the very next chat turn calls it, then the very next code turn.
TEST_F(McpServersProcess, AnHttpServerJustSavedAnswersTheNextChatTurnAndCodeTurn) {
  const std::string port = std::to_string(std::uniform_int_distribution<int>(20000, 60000)(rng_));
  const std::string terminal = code("term_open", {{"folder", "p"}, {"cols", 120}, {"rows", 24}})["id"];
  code("term_write", {{"id", terminal},
                      {"data", "PORT=" + port + " node " + kEverything + " streamableHttp > /tmp/http.log 2>&1 & "
                               "until curl -s -o /dev/null http://127.0.0.1:" + port + "/mcp; do sleep 0.1; done; "
                               "touch /home/velk/http-up\n"}});
  ASSERT_TRUE(wait_until([&] { return fs::exists(in_sandbox("http-up")); }, 120s, 50ms)) << "the server did not come up";
  const json file = {{"mcpServers", {{"web", {{"url", "http://127.0.0.1:" + port + "/mcp"}}}}}};
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", file.dump()}}), nullptr);

  const auto steps = run_chat_turn("Use the web server", {react("mcp", R"(web.get-sum ::: {"a": 20, "b": 22})"),
                                                          "Thought: done\nFinal Answer: It added."});
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(steps[0]["ok"]) << steps[0].dump();
  EXPECT_NE(steps[0]["output"].get<std::string>().find("42"), std::string::npos) << steps[0].dump();

  ASSERT_NO_FATAL_FAILURE(open_session("p", "edits"));
  reply(mcp_call("web", "echo", {{"message", "over http from the code turn"}}));
  reply("Done.");
  ASSERT_NO_FATAL_FAILURE(run_code_turn("Use the web server"));
  auto calls = tools("mcp");
  ASSERT_EQ(calls.size(), 1u) << session().dump();
  EXPECT_EQ(calls[0]["state"], "done") << calls[0].dump();
  EXPECT_NE(calls[0].value("output", "").find("over http from the code turn"), std::string::npos) << calls[0].dump();
  code("term_close", {{"id", terminal}});
}

// The window's status answers at once while a server's handshake is still under way, naming it as
// starting; a chat turn started meanwhile names it as starting too.
TEST_F(McpServersProcess, TheStatusAnswersAtOnceWhileAServerStarts) {
  const json file = {{"mcpServers", {{"silent", {{"command", "sleep"}, {"args", {"1000"}}}}}}};
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", file.dump()}}), nullptr);
  const auto asked = std::chrono::steady_clock::now();
  json listed = invoke(page_, "chat_mcp_status");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "the status waited for the handshake";
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["status"], "starting") << listed.dump();
  run_chat_turn("Hello", {"Thought: easy\nFinal Answer: Hello."});
  EXPECT_NE(chat_.chat_requests().at(0).body.find("- silent (starting)"), std::string::npos);
}

}  // namespace
}  // namespace velk::app
