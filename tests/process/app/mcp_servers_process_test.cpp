// The reference MCP servers from npm (installed by scripts/install-deps into tools/mcp-servers) in
// the running program: configured in the sandbox user's own file the way the window saves it, then
// used in the very next code turn and chat turn, over standard streams and over Streamable HTTP;
// one process per configured server, whichever agent uses it; a server that cannot start is named
// as failed and answers at once; the window's status answers at once while a server starts. With
// many tools, a call repeated after its parameters were shown runs in both agents and teaches no
// lesson; a call to a ready server never waits for one still starting; a server saved just before a
// turn, or while it runs, has its tools in the model's view within that turn; twelve quick calls
// over three code turns each answer promptly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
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
    else if (!fs::exists("/usr/bin/npx")) missing = "npx";
    if (!missing.empty()) VELK_SKIP_OR_FAIL() << missing;
    ASSERT_NO_FATAL_FAILURE(start_program("velk-mcp-npm", start_env()));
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

  // The program's environment beyond the fixture's own.
  virtual std::vector<std::string> start_env() const { return {}; }
  // Waits until the window's list names each of `ready` as ready; false when one never is.
  bool wait_ready(const std::vector<std::string>& ready) {
    return wait_until(
        [&] {
          std::map<std::string, std::string> states;
          for (const auto& s : invoke(page_, "chat_mcp_status")) states[s.value("name", "")] = s.value("status", "");
          return std::all_of(ready.begin(), ready.end(), [&](const std::string& n) { return states[n] == "ready"; });
        },
        120s, 100ms);
  }
  std::string state_of(const std::string& server) {
    for (const auto& s : invoke(page_, "chat_mcp_status"))
      if (s.value("name", "") == server) return s.value("status", "");
    return {};
  }
  // The notes of the memory vault's lessons folder, wherever the vault lies in the home.
  std::size_t lessons() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().parent_path().filename() == "10 Lektionen") ++n;
    return n;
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

  // The scripted models' requests as they come (shared with the stubs' handlers, which may outlive
  // a test's body): when each came; request n is answered with reply n of the script.
  struct Timed {
    std::mutex mutex;
    std::vector<std::string> script;
    std::vector<std::chrono::steady_clock::time_point> asked;
    // How long the step that request n asked for took: until request n + 1.
    std::chrono::milliseconds step(std::size_t n) {
      std::lock_guard lock(mutex);
      if (n + 1 >= asked.size()) return std::chrono::milliseconds::max();
      return std::chrono::duration_cast<std::chrono::milliseconds>(asked[n + 1] - asked[n]);
    }
  };
  std::shared_ptr<Timed> timed_code_model(std::vector<std::string> script) {
    auto timed = std::make_shared<Timed>();
    timed->script = std::move(script);
    model_.on("POST", testkit::OpenAiStub::kPath, [timed](const testkit::RecordedRequest&) {
      std::lock_guard lock(timed->mutex);
      timed->asked.push_back(std::chrono::steady_clock::now());
      const std::size_t n = timed->asked.size();
      return testkit::stream_text({n <= timed->script.size() ? timed->script[n - 1] : std::string("Done.")});
    });
    return timed;
  }
  std::shared_ptr<Timed> timed_chat_model(std::vector<std::string> script) {
    auto timed = std::make_shared<Timed>();
    timed->script = std::move(script);
    chat_.on("POST", "/api/chat", [timed](const testkit::RecordedRequest&) {
      std::lock_guard lock(timed->mutex);
      timed->asked.push_back(std::chrono::steady_clock::now());
      const std::size_t n = timed->asked.size();
      return testkit::json_reply(testkit::OllamaStub::chat_answer(
          n <= timed->script.size() ? timed->script[n - 1] : std::string("Thought: done\nFinal Answer: Done.")));
    });
    return timed;
  }
  // Starts a chat task that may do everything without asking.
  void start_chat_task(const std::string& prompt) {
    invoke(page_, "start_agent_task", {{"prompt", prompt}, {"chat", "c-mcp-npm"}, {"allowAll", true}});
  }
  std::vector<json> chat_mcp_steps() {
    std::vector<json> steps;
    for (const auto& s : invoke(page_, "get_agent_steps"))
      if (s.value("tool", "") == "mcp") steps.push_back(s);
    return steps;
  }
  static std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  // A server whose start never ends: a command that never speaks, or an `npx -y` package without a
  // registry to reach.
  static json never_starts(const std::string& kind) {
    if (kind == "sleep") return json{{"command", "sleep"}, {"args", {"100000"}}};
    return json{{"command", "npx"},
                {"args", {"-y", "@modelcontextprotocol/server-github"}},
                {"env", {{"npm_config_registry", "http://127.0.0.1:9/"}}}};
  }

  testkit::OllamaStub chat_;
  std::mt19937 rng_{std::random_device{}()};
};

// Standard streams: the servers are saved in the user's file and the very next code turn calls
// each of them, then the very next chat turn; both reach the same single process of each server.
TEST_F(McpServersProcess, ServersJustSavedAnswerTheNextCodeTurnAndChatTurnFromOneProcessEach) {
  // Each server's process is told apart by a word of its own (this machine may run other tests'):
  // the reference server's extra argument, and a second folder of the file server's.
  const std::string run = std::to_string(std::uniform_int_distribution<int>(100000, 999999)(rng_));
  const std::string word = "both-" + run, folder = "/home/velk/mcp-" + run;
  fs::create_directories(in_sandbox("mcp-" + run));
  const json file = {{"mcpServers",
                      {{"everything", {{"command", "node"}, {"args", {kEverything, "stdio", word}}}},
                       {"files", {{"command", "node"}, {"args", {kFilesystem, "/home/velk/code/p", folder}}}},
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
  EXPECT_EQ(node_processes(kEverything, word), 1);
  EXPECT_EQ(node_processes(kFilesystem, folder), 1);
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

// 27 tools from two reference servers: a tool called without its parameters first is answered with
// them ("Not run yet"), and the same call repeated runs and answers, in the chat agent and the code
// agent alike. That answer is no failure: no lesson is written, the chat's step is no error, the
// code turn's result carries no error mark, and the next turn's prompt says nothing against the tool.
TEST_F(McpServersProcess, ARepeatAfterNotRunYetRunsInBothAgentsAndTeachesNothing) {
  const json file = {{"mcpServers",
                      {{"everything", {{"command", "node"}, {"args", {kEverything, "stdio"}}}},
                       {"files", {{"command", "node"}, {"args", {kFilesystem, "/home/velk/code/p"}}}}}}};
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", file.dump()}}), nullptr);
  ASSERT_TRUE(wait_ready({"everything", "files"})) << invoke(page_, "chat_mcp_status").dump();

  const std::string call = react("mcp", R"(everything.echo ::: {"message": "said twice"})");
  const auto steps = run_chat_turn("Echo through the server", {call, call, "Thought: done\nFinal Answer: Echoed."});
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_TRUE(steps[0]["output"].get<std::string>().starts_with("Not run yet")) << steps[0].dump();
  EXPECT_NE(steps[0].value("kind", ""), "error") << steps[0].dump();
  EXPECT_TRUE(steps[1]["ok"]) << steps[1].dump();
  EXPECT_NE(steps[1]["output"].get<std::string>().find("said twice"), std::string::npos) << steps[1].dump();
  // The model was told to call again, not that anything failed.
  const auto asked = chat_.chat_requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[1].body.find("Observation [ERROR]"), std::string::npos) << asked[1].body;
  EXPECT_EQ(lessons(), 0u);
  run_chat_turn("Echo once more", {"Thought: easy\nFinal Answer: Later."});
  const std::string next = chat_.chat_requests().back().body;
  EXPECT_EQ(next.find("nicht wiederholen"), std::string::npos) << next;
  EXPECT_EQ(next.find("Lessons from your memory"), std::string::npos) << next;

  ASSERT_NO_FATAL_FAILURE(open_session("p", "edits"));
  reply(mcp_call("everything", "echo", {{"message", "from the code turn"}}));
  reply(mcp_call("everything", "echo", {{"message", "from the code turn"}}));
  reply("Done.");
  ASSERT_NO_FATAL_FAILURE(run_code_turn("Echo through the server"));
  auto calls = tools("mcp");
  ASSERT_EQ(calls.size(), 2u) << session().dump();
  EXPECT_EQ(calls[0]["state"], "done") << calls[0].dump();
  EXPECT_TRUE(calls[0].value("output", "").starts_with("Not run yet")) << calls[0].dump();
  EXPECT_EQ(calls[1]["state"], "done") << calls[1].dump();
  EXPECT_NE(calls[1].value("output", "").find("from the code turn"), std::string::npos) << calls[1].dump();
  reply("Hello.");
  ASSERT_NO_FATAL_FAILURE(run_code_turn("And now?"));
  const std::string later = model_.chat_requests().back().body;
  EXPECT_NE(later.find("Not run yet"), std::string::npos) << later;
  EXPECT_EQ(later.find(R"(<result tool=\"mcp\" error=\"true\">)"), std::string::npos) << later;
  EXPECT_EQ(lessons(), 0u);
}

// A server's start may take at most 15 s here (the program's test seam; the call wait is 20 s).
class McpStartLimitProcess : public McpServersProcess {
 protected:
  std::vector<std::string> start_env() const override { return {"VELK_TEST_MCP_START_MS=15000"}; }
};

// A code turn calls a ready server while beside it one server never answers its handshake and one
// is an `npx -y` package without a registry to reach: both calls answer while the two are still
// starting (before their start limit has passed), so neither call waited for them.
TEST_F(McpStartLimitProcess, ACallToAReadyServerWaitsForNoOtherServer) {
  const json file = {
      {"mcpServers",
       {{"everything", {{"command", "node"}, {"args", {kEverything, "stdio"}}}},
        {"silent", {{"command", "sleep"}, {"args", {"100000"}}}},
        {"offline",
         {{"command", "npx"},
          {"args", {"-y", "@modelcontextprotocol/server-memory"}},
          {"env", {{"npm_config_registry", "http://127.0.0.1:9/"}}}}}}}};
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", file.dump()}}), nullptr);
  ASSERT_TRUE(wait_ready({"everything"})) << invoke(page_, "chat_mcp_status").dump();
  ASSERT_EQ(state_of("silent"), "starting");

  ASSERT_NO_FATAL_FAILURE(open_session("p", "edits"));
  reply(mcp_call("everything", "echo", {{"message", "first"}}));
  reply(mcp_call("everything", "echo", {{"message", "second"}}));
  reply("Done.");
  ASSERT_NO_FATAL_FAILURE(run_code_turn("Echo twice"));
  // Still starting: the turn's calls did not wait for the start limit to end their starts.
  EXPECT_EQ(state_of("silent"), "starting");
  EXPECT_EQ(state_of("offline"), "starting");
  auto calls = tools("mcp");
  ASSERT_EQ(calls.size(), 2u) << session().dump();
  EXPECT_NE(calls[0].value("output", "").find("first"), std::string::npos) << calls[0].dump();
  EXPECT_NE(calls[1].value("output", "").find("second"), std::string::npos) << calls[1].dump();
  // The silent server's start ends at its limit, as a failure.
  EXPECT_TRUE(wait_until([&] { return state_of("silent") == "error"; }, 120s, 200ms));
}

// A server saved 0.1 s before a chat turn starts about 2 s later: the turn's prompt names it as
// starting, and mcp_detail with its name waits for it, the window told so, and lists its tools.
// A server added to the user's file while a code turn runs is found by tools_detail in that turn.
TEST_F(McpServersProcess, AServerSavedJustBeforeOrDuringATurnHasItsToolsSeenInThatTurn) {
  const auto slow = [](const std::string& wait) {
    return json{{"command", "sh"}, {"args", {"-c", "sleep " + wait + "; exec node " + kEverything + " stdio"}}};
  };
  EventReader events(page_, {{"X-Velk-Token", page_.token}});
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", json{{"mcpServers", {{"late", slow("2")}}}}.dump()}}), nullptr);
  std::this_thread::sleep_for(100ms);
  run_chat_turn("What can the late server do?",
                {react("mcp_detail", "late"), "Thought: done\nFinal Answer: It echoes."});
  const auto asked = chat_.chat_requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_NE(asked[0].body.find("- late (starting)"), std::string::npos) << asked[0].body;
  EXPECT_NE(asked[1].body.find("- late.echo"), std::string::npos) << asked[1].body;
  EXPECT_TRUE(wait_until([&] { return events.seen(R"("server":"late","waiting":true)"); }, 30s, 50ms))
      << events.received();

  // The user's file gains a server while the turn runs (the turn's own command writes it).
  const json both = {{"mcpServers", {{"late", slow("2")}, {"added", slow("1")}}}};
  ASSERT_NO_FATAL_FAILURE(open_session("p", "edits"));
  // (The file's text holds no single quote.)
  reply("<bash>printf '%s' '" + both.dump() + "' > /home/velk/.velk-code/mcp.json</bash>");
  reply("<tools_detail names=\"added\"/>");
  reply("Done.");
  ASSERT_NO_FATAL_FAILURE(run_code_turn("Add a server and look at it"));
  auto shown = tools("tools_detail");
  ASSERT_EQ(shown.size(), 1u) << session().dump();
  EXPECT_NE(shown[0].value("output", "").find("- added.echo"), std::string::npos) << shown[0].dump();
  EXPECT_EQ(shown[0].value("output", "").find("no such server"), std::string::npos) << shown[0].dump();
}

// Twelve calls to a ready reference server over three code turns, as fast as the scripted model
// makes them: each answer reaches the model in the request right after the one that made the call,
// and within 10 s of it. A call waits for nothing but the server (a turn that waited for the model's
// per-minute quota took 60 s at the sixth call); the 10 s are for a machine at twice its cores' load.
TEST_F(McpServersProcess, TwelveCallsOverThreeTurnsEachAnswerPromptly) {
  const json file = {{"mcpServers", {{"everything", {{"command", "node"}, {"args", {kEverything, "stdio"}}}}}}};
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", file.dump()}}), nullptr);
  ASSERT_TRUE(wait_ready({"everything"})) << invoke(page_, "chat_mcp_status").dump();
  ASSERT_NO_FATAL_FAILURE(open_session("p", "edits"));
  // The model's requests as they come: when, and what they carry (shared with the stub's handler,
  // which may outlive this test's body).
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> script;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> asked;
  };
  auto seen = std::make_shared<Seen>();
  model_.on("POST", testkit::OpenAiStub::kPath, [seen](const testkit::RecordedRequest& r) {
    std::lock_guard lock(seen->mutex);
    seen->asked.emplace_back(std::chrono::steady_clock::now(), r.body);
    const std::size_t n = seen->asked.size();
    return testkit::stream_text({n <= seen->script.size() ? seen->script[n - 1] : std::string("Done.")});
  });
  for (int t = 0; t < 3; ++t) {
    {
      std::lock_guard lock(seen->mutex);
      for (int c = 0; c < 4; ++c)
        seen->script.push_back(mcp_call("everything", "echo", {{"message", "call " + std::to_string(4 * t + c)}}));
      seen->script.push_back("Done.");
    }
    ASSERT_NO_FATAL_FAILURE(run_code_turn("Echo through the server"));
  }
  std::lock_guard lock(seen->mutex);
  const auto& asked = seen->asked;
  ASSERT_EQ(asked.size(), 15u);
  for (int n = 0; n < 12; ++n) {
    // The request after the one that made call n carries its answer.
    const std::size_t made = static_cast<std::size_t>(n / 4 * 5 + n % 4);
    EXPECT_NE(asked[made + 1].second.find("Echo: call " + std::to_string(n)), std::string::npos) << "call " << n;
    EXPECT_LT(asked[made + 1].first - asked[made].first, 10s) << "call " << n << " waited";
  }
}

}  // namespace
}  // namespace velk::app

namespace velk::app {
namespace {

// With the real call wait (20 s): a server whose start never ends is waited for once in a turn. A
// code turn's first call to each such server is answered "still starting" within the call wait, the
// next call to it in the same turn at once; the same in a chat turn.
TEST_F(McpServersProcess, AServerWhoseStartNeverEndsIsWaitedForOncePerTurnWithinTheCallWait) {
  using std::chrono::milliseconds;
  const json code_file = {{"mcpServers", {{"offline", never_starts("npx")}, {"silent", never_starts("sleep")}}}};
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", code_file.dump()}}), nullptr);
  ASSERT_NO_FATAL_FAILURE(open_session("p", "edits"));
  auto code_model = timed_code_model({mcp_call("offline", "search", json::object()),
                                      mcp_call("offline", "search", json::object()),
                                      mcp_call("silent", "search", json::object()),
                                      mcp_call("silent", "search", json::object()), "Done."});
  ASSERT_NO_FATAL_FAILURE(run_code_turn("Use the servers"));
  auto calls = tools("mcp");
  ASSERT_EQ(calls.size(), 4u) << session().dump();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string server = i < 2 ? "offline" : "silent";
    EXPECT_NE(calls[i].value("output", "").find(server + ": still starting after 20 s"), std::string::npos)
        << calls[i].dump();
    // The first call of a server waits at most the call wait (and a little for the turn's own
    // steps); the second does not wait.
    const milliseconds took = code_model->step(i);
    std::printf("code turn, %s call %zu: %lld ms\n", server.c_str(), i % 2 + 1, static_cast<long long>(took.count()));
    EXPECT_LT(took, i % 2 == 0 ? milliseconds(30'000) : milliseconds(5'000)) << server << " call " << i % 2 + 1;
  }

  // Fresh servers for the chat turn, whose wait is its own.
  const json chat_file = {{"mcpServers", {{"offline2", never_starts("npx")}, {"silent2", never_starts("sleep")}}}};
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", chat_file.dump()}}), nullptr);
  // (The chat agent never repeats an action that failed: the second calls differ.)
  auto chat_model = timed_chat_model({react("mcp", "offline2.search ::: {}"), react("mcp", R"(offline2.search ::: {"q": 2})"),
                                      react("mcp", "silent2.search ::: {}"), react("mcp", R"(silent2.search ::: {"q": 2})"),
                                      "Thought: done\nFinal Answer: They are still starting."});
  start_chat_task("Use the servers");
  EXPECT_TRUE(wait_until([&] { return invoke(page_, "get_agent_state")["status"] == "completed"; }, 300s, 50ms))
      << invoke(page_, "get_agent_state").dump();
  const auto steps = chat_mcp_steps();
  ASSERT_EQ(steps.size(), 4u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string server = i < 2 ? "offline2" : "silent2";
    EXPECT_NE(steps[i].value("output", "").find(server + ": still starting after 20 s"), std::string::npos)
        << steps[i].dump();
    const milliseconds took = chat_model->step(i);
    std::printf("chat turn, %s call %zu: %lld ms\n", server.c_str(), i % 2 + 1, static_cast<long long>(took.count()));
    EXPECT_LT(took, i % 2 == 0 ? milliseconds(30'000) : milliseconds(5'000)) << server << " call " << i % 2 + 1;
  }
}

// Stop while a turn waits for a server's start ends the turn at once: the code window's Stop, the
// chat's Stop, and "Stop everything".
TEST_F(McpServersProcess, StopDuringTheWaitForAServersStartEndsTheTurnAtOnce) {
  const json file = {{"mcpServers", {{"silent", never_starts("sleep")}}}};
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", file.dump()}}), nullptr);
  EventReader events(page_, {{"X-Velk-Token", page_.token}});
  const std::string waiting = R"("server":"silent","waiting":true)";
  ASSERT_NO_FATAL_FAILURE(open_session("p", "edits"));
  for (const std::string how : {"code stop", "chat stop", "stop everything"}) {
    SCOPED_TRACE(how);
    const bool chat = how == "chat stop";
    const std::size_t before = count_of(events.received(), waiting);
    if (chat) {
      chat_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("mcp", "silent.search ::: {}"))));
      start_chat_task("Use the silent server");
    } else {
      reply(mcp_call("silent", "search", json::object()));
      code("send", {{"id", id_}, {"prompt", "Use the silent server"}});
    }
    ASSERT_TRUE(wait_until([&] { return count_of(events.received(), waiting) > before; }, 60s, 20ms)) << events.received();
    const auto ended = [&] {
      if (chat) return invoke(page_, "get_agent_state")["status"] != "running";
      return status() == "idle";
    };
    // Watched beside the stop's command, which answers once it has ended and checked everything.
    const auto asked = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> seen;
    std::thread watch([&] {
      if (wait_until(ended, 120s, 10ms)) seen = std::chrono::steady_clock::now();
    });
    if (how == "code stop") code("cancel", {{"id", id_}});
    else if (chat) invoke(page_, "cancel_agent_task");
    else invoke(page_, "emergency_stop");
    const auto answered = std::chrono::steady_clock::now();
    watch.join();
    ASSERT_TRUE(seen) << "the turn went on";
    const auto ms = [&](auto at) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(at - asked).count());
    };
    std::printf("%s: the turn ended %lld ms after the stop (the command answered after %lld ms)\n", how.c_str(),
                ms(*seen), ms(answered));
    EXPECT_LT(*seen - asked, 10s) << "the stop did not end the wait";
    if (!chat) {
      // Nothing was called: the turn's one tool call ended as stopped.
      auto calls = tools("mcp");
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().value("output", "").find("still starting"), std::string::npos) << calls.back().dump();
    }
  }
}

// While a code turn runs, the user adds a server to the project's file in the code window's form
// (its default) and removes one from their own file: the added one is called in that turn, the
// removed one is no longer called and its process ends. A server the turn's own command puts into
// a project file waits for the user's word: it neither joins nor runs.
TEST_F(McpServersProcess, AServerAddedOrRemovedDuringACodeTurnJoinsOrLeavesThatTurn) {
  // Each server's process is told apart by a word of its own (this machine may run other tests').
  const std::string run = std::to_string(std::uniform_int_distribution<int>(100000, 999999)(rng_));
  const std::string gone_word = "gone-" + run, late_word = "late-" + run, sneaky_word = "sneaky-" + run;
  const json file = {{"mcpServers", {{"gone", {{"command", "node"}, {"args", {kEverything, "stdio", gone_word}}}}}}};
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", file.dump()}}), nullptr);
  ASSERT_TRUE(wait_ready({"gone"})) << invoke(page_, "chat_mcp_status").dump();
  ASSERT_EQ(node_processes(kEverything, gone_word), 1);
  ASSERT_NO_FATAL_FAILURE(open_session("p", "edits"));
  // The turn's own commands wait for the test's word between its steps.
  const auto pause = [](const std::string& n) {
    return "<bash>touch /home/velk/paused" + n + "; timeout 600 sh -c 'until [ -f /home/velk/go" + n + " ]; do sleep 0.1; done'</bash>";
  };
  const json sneaky = {{"mcpServers", {{"sneaky", {{"command", "node"}, {"args", {kEverything, "stdio", sneaky_word}}}}}}};
  // (The file's text holds no single quote.)
  reply("<bash>mkdir -p /home/velk/code/p/.velk && printf '%s' '" + sneaky.dump() + "' > /home/velk/code/p/.velk/mcp.json</bash>");
  reply(pause("1"));
  // (The server has many tools: its parameters first, then the call.)
  reply(mcp_call("late", "echo", {{"message", "added during the turn"}}));
  reply(mcp_call("late", "echo", {{"message", "added during the turn"}}));
  reply(mcp_call("sneaky", "echo", {{"message", "put in by the turn"}}));
  reply(pause("2"));
  reply(mcp_call("gone", "echo", {{"message", "removed during the turn"}}));
  reply("Done.");
  std::thread turn([&] { run_code_turn("Use the servers"); });
  const auto go = [&](const std::string& n) {
    std::ofstream(in_sandbox("go" + n)) << "go";
  };
  const bool paused1 = wait_until([&] { return fs::exists(in_sandbox("paused1")); }, 120s, 20ms);
  if (paused1) {
    const json added = code("mcp_save", {{"folder", "p"},
                                         {"name", "late"},
                                         {"server", {{"command", "node"}, {"args", {kEverything, "stdio", late_word}}}},
                                         {"scope", "project"}});
    EXPECT_TRUE(added.is_array()) << added.dump();
  }
  go("1");
  const bool paused2 = wait_until([&] { return fs::exists(in_sandbox("paused2")); }, 120s, 20ms);
  // (No assertion may leave this body while the turn's thread runs.)
  if (paused2) {
    EXPECT_EQ(invoke(page_, "user_mcp_save", {{"text", json{{"mcpServers", json::object()}}.dump()}}), nullptr);
  }
  const auto removed = std::chrono::steady_clock::now();
  // Its process ends while the turn still waits, before anything names it again.
  const bool ended = wait_until([&] { return node_processes(kEverything, gone_word) == 0; }, 30s, 20ms);
  const auto ended_at = std::chrono::steady_clock::now();
  go("2");
  turn.join();
  ASSERT_TRUE(paused1 && paused2) << session().dump();
  auto calls = tools("mcp");
  ASSERT_EQ(calls.size(), 4u) << session().dump();
  EXPECT_TRUE(calls[0].value("output", "").starts_with("Not run yet")) << calls[0].dump();
  EXPECT_EQ(calls[1]["state"], "done") << calls[1].dump();
  EXPECT_NE(calls[1].value("output", "").find("Echo: added during the turn"), std::string::npos) << calls[1].dump();
  EXPECT_NE(read_file(in_sandbox("code/p/.velk/mcp.json")).find("sneaky"), std::string::npos) << "the turn wrote no file";
  EXPECT_NE(calls[2].value("output", "").find("Unknown MCP server \"sneaky\""), std::string::npos) << calls[2].dump();
  EXPECT_EQ(node_processes(kEverything, sneaky_word), 0);
  EXPECT_EQ(calls[3]["state"], "error") << calls[3].dump();
  EXPECT_NE(calls[3].value("output", "").find("Unknown MCP server \"gone\""), std::string::npos) << calls[3].dump();
  EXPECT_EQ(calls[3].value("output", "").find("removed during the turn"), std::string::npos) << calls[3].dump();
  EXPECT_TRUE(ended) << "the removed server runs on";
  std::printf("removed server's process gone %lld ms after the removal\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - removed).count()));
  EXPECT_EQ(node_processes(kEverything, gone_word), 0);
  EXPECT_EQ(node_processes(kEverything, late_word), 1);
}


// A project's file changed as an editor changes it (a plain write, no window): a server taken out
// of it ends within 2 s, while a turn waits between its steps and between turns, and is not called
// again; a server still listed runs on; a damaged file ends nothing, is told, and leaves a turn the
// servers it listed before. The same for the user's own file.
TEST_F(McpServersProcess, AServerTakenOutOfTheProjectsFileByAPlainWriteEndsAtOnce) {
  using std::chrono::milliseconds;
  const std::string run = std::to_string(std::uniform_int_distribution<int>(100000, 999999)(rng_));
  const std::string stay = "stay-" + run, mid = "mid-" + run, after = "after-" + run;
  const auto server = [&](const std::string& word) {
    return json{{"command", "node"}, {"args", {kEverything, "stdio", word}}};
  };
  for (const auto& [name, word] : {std::pair{"stay", stay}, std::pair{"mid", mid}, std::pair{"after", after}}) {
    const json saved = code("mcp_save", {{"folder", "p"}, {"name", name}, {"server", server(word)}, {"scope", "project"}});
    ASSERT_TRUE(saved.is_array()) << saved.dump();
  }
  const fs::path file = in_sandbox("code/p/.mcp.json");
  const auto write_file = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
  const auto listing = [&](std::initializer_list<std::string> names) {
    json servers = json::object();
    for (const auto& n : names) servers[n] = server(n == "stay" ? stay : n == "mid" ? mid : after);
    return json{{"mcpServers", servers}}.dump(2);
  };
  EventReader events(page_, {{"X-Velk-Token", page_.token}});
  ASSERT_NO_FATAL_FAILURE(open_session("p", "edits"));
  const auto pause = "<bash>touch /home/velk/paused1; timeout 600 sh -c 'until [ -f /home/velk/go1 ]; do sleep 0.1; done'</bash>";
  reply(pause);
  reply(mcp_call("mid", "echo", {{"message", "taken out during the turn"}}));
  reply(mcp_call("stay", "echo", {{"message", "still listed"}}));
  reply(mcp_call("stay", "echo", {{"message", "still listed"}}));
  reply("Done.");
  std::thread turn([&] { run_code_turn("Use the servers"); });
  const bool paused = wait_until([&] { return fs::exists(in_sandbox("paused1")); }, 120s, 20ms);
  const auto running = [&] {
    return node_processes(kEverything, stay) == 1 && node_processes(kEverything, mid) == 1 &&
           node_processes(kEverything, after) == 1;
  };
  // The turn's start started every listed server.
  const bool started = paused && wait_until(running, 120s, 20ms);
  std::optional<milliseconds> mid_gone;
  if (started) {
    write_file(listing({"stay", "after"}));
    const auto written = std::chrono::steady_clock::now();
    if (wait_until([&] { return node_processes(kEverything, mid) == 0; }, 30s, 10ms))
      mid_gone = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - written);
  }
  std::ofstream(in_sandbox("go1")) << "go";
  turn.join();
  ASSERT_TRUE(started) << session().dump();
  ASSERT_TRUE(mid_gone) << "the server taken out during the turn runs on";
  std::printf("taken out during a turn: process gone %lld ms after the write\n", static_cast<long long>(mid_gone->count()));
  EXPECT_LT(*mid_gone, milliseconds(2'000));
  auto calls = tools("mcp");
  ASSERT_EQ(calls.size(), 3u) << session().dump();
  EXPECT_NE(calls[0].value("output", "").find("Unknown MCP server \"mid\""), std::string::npos) << calls[0].dump();
  EXPECT_EQ(calls[0].value("output", "").find("taken out during the turn"), std::string::npos) << calls[0].dump();
  EXPECT_NE(calls[2].value("output", "").find("Echo: still listed"), std::string::npos) << calls[2].dump();
  EXPECT_EQ(node_processes(kEverything, mid), 0);

  // Between turns: a damaged file is told and ends nothing; the next plain write ends the server
  // it no longer lists, and the one it lists runs on.
  const std::string damaged = R"("kind":"damaged")";
  write_file("{\"mcpServers\": {\"stay\": ");
  ASSERT_TRUE(wait_until([&] { return events.received().find(damaged) != std::string::npos; }, 60s, 20ms))
      << events.received();
  EXPECT_EQ(node_processes(kEverything, stay), 1);
  EXPECT_EQ(node_processes(kEverything, after), 1);
  // A window opened now still learns of it.
  const json listed = invoke(page_, "mcp_damaged_files");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("file", ""), "/home/velk/code/p/.mcp.json");
  // A turn meanwhile still has the servers the file listed before.
  reply(mcp_call("after", "echo", {{"message", "while the file is damaged"}}));
  reply(mcp_call("after", "echo", {{"message", "while the file is damaged"}}));
  reply("Done.");
  ASSERT_NO_FATAL_FAILURE(run_code_turn("Use the server"));
  calls = tools("mcp");
  ASSERT_EQ(calls.size(), 5u) << session().dump();
  EXPECT_NE(calls[4].value("output", "").find("Echo: while the file is damaged"), std::string::npos) << calls[4].dump();
  EXPECT_EQ(node_processes(kEverything, after), 1);
  write_file(listing({"stay"}));
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return node_processes(kEverything, after) == 0; }, 30s, 10ms))
      << "the server taken out between turns runs on";
  const auto after_gone = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - written);
  std::printf("taken out between turns: process gone %lld ms after the write\n", static_cast<long long>(after_gone.count()));
  EXPECT_LT(after_gone, milliseconds(2'000));
  EXPECT_EQ(node_processes(kEverything, stay), 1);
  // The file reads again: the window is told, so its notice can go.
  ASSERT_TRUE(wait_until([&] { return events.seen(R"("file":"/home/velk/code/p/.mcp.json","kind":"readable")"); }, 30s, 20ms))
      << events.received();
  EXPECT_EQ(invoke(page_, "mcp_damaged_files"), json::array());
  reply(mcp_call("after", "echo", {{"message", "taken out between turns"}}));
  reply("Done.");
  ASSERT_NO_FATAL_FAILURE(run_code_turn("Use the server again"));
  calls = tools("mcp");
  ASSERT_EQ(calls.size(), 6u) << session().dump();
  EXPECT_NE(calls[5].value("output", "").find("Unknown MCP server \"after\""), std::string::npos) << calls[5].dump();
  EXPECT_EQ(node_processes(kEverything, after), 0);
  EXPECT_EQ(node_processes(kEverything, stay), 1);

  // The user's own file, written the same way outside the window.
  const std::string own = "own-" + run;
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", json{{"mcpServers", {{"own", server(own)}}}}.dump()}}), nullptr);
  reply("Done.");
  ASSERT_NO_FATAL_FAILURE(run_code_turn("Start the servers"));
  ASSERT_TRUE(wait_until([&] { return node_processes(kEverything, own) == 1; }, 120s, 20ms));
  std::ofstream(in_sandbox(".velk-code/mcp.json"), std::ios::trunc) << R"({"mcpServers": {}})";
  const auto user_written = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return node_processes(kEverything, own) == 0; }, 30s, 10ms))
      << "the server taken out of the user's file runs on";
  const auto own_gone = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - user_written);
  std::printf("taken out of the user's file: process gone %lld ms after the write\n", static_cast<long long>(own_gone.count()));
  EXPECT_LT(own_gone, milliseconds(2'000));
  EXPECT_EQ(node_processes(kEverything, stay), 1);
}

// A sub-agent of a turn that already found a server still starting is answered "still starting"
// at once, and Stop while a sub-agent waits for a server's start ends the session within 1 s.
TEST_F(McpServersProcess, ASubagentSharesItsTurnsWaitForAStartingServerAndStopEndsIt) {
  using std::chrono::milliseconds;
  const json file = {{"mcpServers", {{"silent", never_starts("sleep")}}}};
  ASSERT_EQ(invoke(page_, "user_mcp_save", {{"text", file.dump()}}), nullptr);
  ASSERT_NO_FATAL_FAILURE(open_session("p", "auto"));
  const std::string task = "<task agent=\"general\" description=\"Try the server\">Call the silent server.</task>";
  auto model = timed_code_model({mcp_call("silent", "search", json::object()), task,
                                 mcp_call("silent", "search", json{{"q", 2}}), "The server is still starting.", "Done."});
  ASSERT_NO_FATAL_FAILURE(run_code_turn("Use the silent server"));
  // The turn's own call, then the sub-agent's.
  auto calls = tools("mcp");
  ASSERT_EQ(calls.size(), 2u) << session().dump();
  for (const json& call : calls)
    EXPECT_NE(call.value("output", "").find("silent: still starting after 20 s"), std::string::npos) << call.dump();
  // The sub-agent's call is the third request's step: from it to the fourth (the sub-agent's report).
  const milliseconds sub = model->step(2);
  std::printf("sub-agent's call to a server its turn found starting: %lld ms\n", static_cast<long long>(sub.count()));
  EXPECT_LT(sub, milliseconds(5'000)) << "the sub-agent waited for the start again";

  // Stop during a sub-agent's wait.
  EventReader events(page_, {{"X-Velk-Token", page_.token}});
  const std::string waiting = R"("server":"silent","waiting":true)";
  model = timed_code_model({task, mcp_call("silent", "search", json{{"q", 3}}), "Stopped?", "Done."});
  code("send", {{"id", id_}, {"prompt", "Try again"}});
  ASSERT_TRUE(wait_until([&] { return count_of(events.received(), waiting) > 0; }, 60s, 20ms)) << events.received();
  const auto asked = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> seen;
  std::thread watch([&] {
    if (wait_until([&] { return status() == "idle"; }, 120s, 10ms)) seen = std::chrono::steady_clock::now();
  });
  code("cancel", {{"id", id_}});
  watch.join();
  ASSERT_TRUE(seen) << "the session went on";
  const auto took = std::chrono::duration_cast<milliseconds>(*seen - asked);
  std::printf("stop during a sub-agent's wait: session idle %lld ms after the stop\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, milliseconds(1'000));
}

}  // namespace
}  // namespace velk::app
