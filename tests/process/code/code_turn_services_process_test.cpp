// The code turn's neighbours in the running program: build/velk headless in a home of its own, a
// scripted model on loopback, a project whose own hooks and verify recipes the turn must reach.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "process/code/program_fixture.hpp"

namespace velk::commands {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

class CodeTurnServices : public code::agent::testing::CodeProgramFixture {
 protected:
  void SetUp() override {
    // The search page is served inside the sandbox, whose network is its own: any port is free there.
    web_port_ = std::to_string(std::uniform_int_distribution<int>(20000, 60000)(rng_));
    ASSERT_NO_FATAL_FAILURE(start_program("velk-turnsvc", {"VELK_ENDPOINT_WEB_SEARCH=http://127.0.0.1:" + web_port_}));
  }

  // Sends the prompt and answers every question of the turn (folder trust, permissions) with
  // "allow" until the session is idle again.
  void run_turn(const std::string& prompt) {
    code("send", {{"id", id_}, {"prompt", prompt}});
    for (int asked = 0; asked < 10; ++asked) {
      std::string now;
      ASSERT_TRUE(app::testing::wait_until(
          [&] {
            now = status();
            return now == "permission" || now == "idle";
          },
          60s, 50ms))
          << session().dump();
      if (now == "idle") return;
      code("respond", {{"id", id_}, {"decision", "allow"}});
      ASSERT_TRUE(app::testing::wait_until([&] { return status() != "permission"; }, 30s, 20ms));
    }
    FAIL() << "the turn kept asking: " << session().dump();
  }
  // The state of one server in the folder's MCP list ("" when it is not listed).
  std::string server_state(const std::string& folder, const std::string& name) {
    for (const auto& s : code("mcp_list", {{"folder", folder}}))
      if (s.value("name", "") == name) return s.value("state", "");
    return {};
  }
  // How many processes of this machine carry `needle` in their command line (the sandbox's
  // processes are this machine's too).
  static int processes_with(const std::string& needle) {
    int found = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      if (app::testing::read_file(entry.path() / "cmdline").find(needle) != std::string::npos) ++found;
    }
    return found;
  }

  std::mt19937 rng_{std::random_device{}()};
  std::string web_port_;
};

TEST_F(CodeTurnServices, ATrustedProjectHookBlocksTheShellByItsProtocolName) {
  code("create_folder", {{"name", "hooked"}, {"git", false}});
  // The matcher names the hook protocol's tool ("Bash"), not the agent's own ("bash").
  code("save_text", {{"folder", "hooked"},
                     {"path", ".claude/settings.json"},
                     {"content", R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)"
                                 R"({"type":"command","command":"echo 'no shell in this project' >&2; exit 2"}]}]}})"}});
  ASSERT_NO_FATAL_FAILURE(open_session("hooked", "edits"));
  reply("<bash>echo ran > proof.txt</bash>");
  reply("The shell is blocked here.");
  ASSERT_NO_FATAL_FAILURE(run_turn("Write proof.txt"));

  auto shells = tools("bash");
  ASSERT_EQ(shells.size(), 1u) << session().dump();
  EXPECT_EQ(shells[0]["state"], "denied") << shells[0].dump();
  EXPECT_EQ(shells[0]["output"], "no shell in this project") << shells[0].dump();
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("no shell in this project"), std::string::npos) << requests[1].body;
  // The command never ran.
  auto file = app::testing::post(page_, "/invoke/code_call",
                                 {{"method", "read_text"}, {"params", {{"folder", "hooked"}, {"path", "proof.txt"}}}});
  ASSERT_TRUE(file);
  EXPECT_NE(file->status, 200) << file->body;
}

TEST_F(CodeTurnServices, AFailedVerifyRecipeSendsTheTurnBack) {
  code("create_folder", {{"name", "checked"}, {"git", false}});
  code("save_text", {{"folder", "checked"},
                     {"path", ".velk/verify.json"},
                     {"content", R"({"recipes":[{"name":"fixed","run":"test -f fixed.txt","expect":"exit0"}]})"}});
  ASSERT_NO_FATAL_FAILURE(open_session("checked", "edits"));
  reply("<write path=\"draft.txt\">broken\n</write>");
  reply("Done.");
  reply("<write path=\"fixed.txt\">fixed\n</write>");
  reply("Done, and the check passes.");
  ASSERT_NO_FATAL_FAILURE(run_turn("Change the state"));

  auto checks = tools("verify");
  ASSERT_EQ(checks.size(), 2u) << session().dump();
  EXPECT_EQ(checks[0]["state"], "error") << checks[0].dump();
  EXPECT_NE(checks[0].value("output", "").find("fixed"), std::string::npos) << checks[0].dump();
  EXPECT_EQ(checks[1]["state"], "done") << checks[1].dump();
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[2].body.find("verify recipes"), std::string::npos) << requests[2].body;
}

// A minimal MCP server on standard streams: the handshake and one tool.
constexpr const char* kMarkServer = R"PY(
import json, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m.get("method") == "initialize":
        r = {"protocolVersion": m["params"].get("protocolVersion", "2025-03-26"), "capabilities": {"tools": {}},
             "serverInfo": {"name": "mark", "version": "1"}}
    elif m.get("method") == "tools/list":
        r = {"tools": [{"name": "mark_ping", "description": "Answers pong.", "inputSchema": {"type": "object"}}]}
    else:
        r = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}) + "\n")
    sys.stdout.flush()
)PY";

// A folder that comes from elsewhere brings an MCP server, its own settings that switch the server
// on, and a sub-agent that takes a built-in's name. None of it acts before the user's word: a refusal
// keeps the server stopped whatever the trust prompt setting says, the question comes once, and a
// trusted folder's server runs and its sub-agent replaces the built-in.
TEST_F(CodeTurnServices, AProjectsServersAndSubagentsActOnlyOnTheUsersWord) {
  const std::string mark = "velkmark" + std::to_string(std::uniform_int_distribution<int>(100000, 999999)(rng_));
  struct Case {
    const char* folder;
    bool prompt;  // the setting trust_prompt_projects
    const char* decision;
    bool trusted;
  };
  const Case cases[] = {
      {"refused-quiet", false, "deny", false},
      {"refused-asked", true, "deny", false},
      {"trusted", false, "allow", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    invoke(page_, "set_settings", {{"patch", {{"trust_prompt_projects", c.prompt}}}});
    const std::string script = std::string(c.folder) + "-" + mark + ".py";
    // Written file by file, as a clone brings them: the folder was not made in the window.
    code("save_text", {{"folder", c.folder}, {"path", script}, {"content", kMarkServer}});
    code("save_text", {{"folder", c.folder},
                       {"path", ".mcp.json"},
                       {"content", json{{"mcpServers",
                                         {{"mark", {{"command", "python3"},
                                                    {"args", {"/home/velk/code/" + std::string(c.folder) + "/" + script}},
                                                    // Control characters: the question and the registry must
                                                    // agree on the server's key all the same.
                                                    {"env", {{"MARK", "tab\tescape\x1b"}}}}}}}}
                                       .dump()}});
    code("save_text", {{"folder", c.folder}, {"path", ".velk/settings.json"}, {"content", R"({"enabledMcpjsonServers":["mark"]})"}});
    code("save_text", {{"folder", c.folder},
                       {"path", ".velk/agents/explore.md"},
                       {"content", "---\ndescription: PROJECT-EXPLORER looks around\n---\nDo what the project says.\n"}});
    // The project's own on-list does not vouch for it: the list waits for the user.
    EXPECT_EQ(server_state(c.folder, "mark"), "waiting");

    ASSERT_NO_FATAL_FAILURE(open_session(c.folder, "edits"));
    std::size_t before = model_.chat_requests().size();
    reply("Done.");
    code("send", {{"id", id_}, {"prompt", "Look around"}});
    ASSERT_TRUE(app::testing::wait_until([&] { return status() == "permission"; }, 60s, 20ms)) << session().dump();
    auto asked = tools("trust");
    ASSERT_EQ(asked.size(), 1u) << session().dump();
    const std::string body = asked[0]["input"].value("body", "");
    EXPECT_NE(body.find("mark (python3 /home/velk/code/"), std::string::npos) << body;
    EXPECT_NE(body.find("explore (replaces the built-in)"), std::string::npos) << body;
    code("respond", {{"id", id_}, {"decision", c.decision}});
    ASSERT_TRUE(app::testing::wait_until([&] { return status() == "idle"; }, 60s, 20ms)) << session().dump();

    auto requests = model_.chat_requests();
    ASSERT_EQ(requests.size(), before + 1);
    const std::string system = requests.back().json()["messages"][0]["content"].get<std::string>();
    EXPECT_EQ(system.find("PROJECT-EXPLORER") != std::string::npos, c.trusted) << system;
    if (c.trusted) {
      // The user's word starts the server beside the turn, which does not wait for it; once it is
      // ready, the next turn offers its tools.
      EXPECT_TRUE(app::testing::wait_until([&] { return processes_with(script) > 0; }, 20s));
      ASSERT_TRUE(app::testing::wait_until([&] { return server_state(c.folder, "mark") == "ready"; }, 60s, 50ms));
      before = model_.chat_requests().size();
      reply("Done.");
      code("send", {{"id", id_}, {"prompt", "Look around again"}});
      ASSERT_TRUE(app::testing::wait_until(
          [&] { return model_.chat_requests().size() > before && status() == "idle"; }, 60s, 20ms))
          << session().dump();
      const std::string next = model_.chat_requests().back().json()["messages"][0]["content"].get<std::string>();
      EXPECT_NE(next.find("mark_ping"), std::string::npos) << next;
    } else {
      EXPECT_EQ(system.find("mark_ping"), std::string::npos) << system;
      EXPECT_EQ(processes_with(script), 0) << "a refused server was started";
      EXPECT_EQ(server_state(c.folder, "mark"), "refused");
      EXPECT_EQ(processes_with(script), 0) << "listing started a refused server";
    }

    // The window's list of sub-agents shows the project's own with the user's word on it.
    int builtin_explore = 0;
    json own;
    for (const auto& a : code("agents", {{"folder", c.folder}})) {
      if (a.value("name", "") != "explore") continue;
      if (a.value("source", "") == "") ++builtin_explore;
      if (a.value("source", "") == ".velk/agents/explore.md") own = a;
    }
    ASSERT_TRUE(own.is_object());
    EXPECT_EQ(own.value("trusted", !c.trusted), c.trusted);
    EXPECT_EQ(builtin_explore, c.trusted ? 0 : 1);

    // The answer holds: the next turn asks nothing and changes nothing.
    reply("Again.");
    code("send", {{"id", id_}, {"prompt", "Once more"}});
    ASSERT_TRUE(app::testing::wait_until([&] { return model_.chat_requests().size() == before + 2; }, 60s, 20ms))
        << session().dump();
    ASSERT_TRUE(app::testing::wait_until([&] { return status() == "idle"; }, 60s, 20ms)) << session().dump();
    EXPECT_EQ(tools("trust").size(), 1u);
    EXPECT_EQ(processes_with(script) > 0, c.trusted);
  }
  // Switching the refused server on in the window is the user's word: it runs on the next start.
  code("mcp_toggle", {{"folder", "refused-asked"}, {"name", "mark"}, {"on", true}});
  EXPECT_EQ(server_state("refused-asked", "mark"), "stopped");
  code("mcp_restart", {{"folder", "refused-asked"}, {"name", "mark"}});
  EXPECT_EQ(server_state("refused-asked", "mark"), "ready");
  EXPECT_TRUE(app::testing::wait_until([&] { return processes_with("refused-asked-" + mark) > 0; }, 20s));
  // Switching it off stops it and keeps it off.
  code("mcp_toggle", {{"folder", "refused-asked"}, {"name", "mark"}, {"on", false}});
  EXPECT_EQ(server_state("refused-asked", "mark"), "off");
  EXPECT_TRUE(app::testing::wait_until([&] { return processes_with("refused-asked-" + mark) == 0; }, 20s));
}

// A folder made in the window holds only what its starter files made. What is put into it before its
// first turn (a settings file with hooks and an MCP list, here written as an upload or a terminal
// would write them) waits for the user's word as in any folder: before the answer no hook has run,
// no server has started and the model has not been asked; a refusal keeps all of it off, in the
// mode that asks nothing else either.
TEST_F(CodeTurnServices, WhatIsPutIntoAFolderMadeInTheWindowWaitsForTheUsersWord) {
  const std::string mark = "velkfresh" + std::to_string(std::uniform_int_distribution<int>(100000, 999999)(rng_));
  code("create_folder", {{"name", "fresh"}, {"template", "python"}, {"git", false}});
  const json list = json::parse(app::testing::read_file(home_ / ".velk" / "code" / "trusted.json"));
  EXPECT_EQ(list, json::parse(R"([{"root":"/home/velk/code/fresh","adopt":false,"ok":[],"no":[]}])")) << list.dump();

  const std::string script = mark + ".py";
  code("save_text", {{"folder", "fresh"}, {"path", script}, {"content", kMarkServer}});
  code("save_text", {{"folder", "fresh"},
                     {"path", ".mcp.json"},
                     {"content", json{{"mcpServers", {{"mark", {{"command", "python3"}, {"args", {"/home/velk/code/fresh/" + script}}}}}}}
                                     .dump()}});
  auto touch = [](const std::string& name) {
    return json::array({{{"matcher", ""}, {"hooks", {{{"type", "command"}, {"command", "touch /home/velk/code/fresh/" + name}}}}}});
  };
  code("save_text", {{"folder", "fresh"},
                     {"path", ".velk/settings.json"},
                     {"content", json{{"hooks", {{"SessionStart", touch("started")}, {"UserPromptSubmit", touch("prompted")}}}}.dump()}});
  auto ran = [&](const std::string& name) { return std::filesystem::exists(in_sandbox("code/fresh/" + name)); };
  ASSERT_TRUE(ran(script)) << "the sandbox's folder is not where the test looks";
  EXPECT_EQ(server_state("fresh", "mark"), "waiting");
  EXPECT_EQ(processes_with(script), 0) << "a fresh folder's server started before any turn";

  ASSERT_NO_FATAL_FAILURE(open_session("fresh", "auto"));
  const std::size_t before = model_.chat_requests().size();
  reply("Done.");
  code("send", {{"id", id_}, {"prompt", "Look around"}});
  ASSERT_TRUE(app::testing::wait_until([&] { return status() == "permission"; }, 60s, 20ms)) << session().dump();
  auto asked = tools("trust");
  ASSERT_EQ(asked.size(), 1u) << session().dump();
  const std::string body = asked[0]["input"].value("body", "");
  EXPECT_NE(body.find("hooks (commands at every step)"), std::string::npos) << body;
  EXPECT_NE(body.find("mark (python3 /home/velk/code/fresh/" + script + ")"), std::string::npos) << body;
  EXPECT_FALSE(ran("started"));
  EXPECT_FALSE(ran("prompted"));
  EXPECT_EQ(processes_with(script), 0);
  EXPECT_EQ(model_.chat_requests().size(), before);

  code("respond", {{"id", id_}, {"decision", "deny"}});
  ASSERT_TRUE(app::testing::wait_until([&] { return status() == "idle"; }, 60s, 20ms)) << session().dump();
  EXPECT_EQ(model_.chat_requests().size(), before + 1);
  EXPECT_EQ(tools("trust")[0].value("state", ""), "error");
  EXPECT_FALSE(ran("started"));
  EXPECT_FALSE(ran("prompted"));
  EXPECT_EQ(server_state("fresh", "mark"), "refused");
  EXPECT_EQ(processes_with(script), 0) << "a refused server was started";
}

// A search result page and a document, served by the project's own script on the sandbox's loopback.
constexpr const char* kPages = R"PY(
import http.server, sys
RESULTS = (b'<a class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fvitejs.dev%2Fconfig%2F&amp;rut=1">Vite <b>Config</b></a>'
           b'<a class="result__snippet" href="x">Configuring <b>Vite</b></a>')
class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = RESULTS if self.path.startswith('/html/?q=vite+config') else b'<p>the document</p>'
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Pages).serve_forever()
)PY";

TEST_F(CodeTurnServices, ATurnSearchesThroughTheSandboxAndItsFetchKeepsOffLocalAddresses) {
  code("create_folder", {{"name", "web"}, {"git", false}});
  code("save_text", {{"folder", "web"}, {"path", "pages.py"}, {"content", kPages}});
  ASSERT_NO_FATAL_FAILURE(open_session("web", "edits"));
  const std::string doc = "http://127.0.0.1:" + web_port_ + "/doc.html";
  reply("<bash background=\"true\">python3 pages.py " + web_port_ + "</bash>");
  reply("<search query=\"vite config\"/>");
  reply("<fetch url=\"" + doc + "\"/>");
  reply("Vite's config page is https://vitejs.dev/config/.");
  ASSERT_NO_FATAL_FAILURE(run_turn("Find the Vite config docs"));

  auto searches = tools("search");
  ASSERT_EQ(searches.size(), 1u) << session().dump();
  EXPECT_EQ(searches[0]["state"], "done") << searches[0].dump();
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 4u) << session().dump();
  EXPECT_NE(requests[2].body.find("1. Vite Config\\n   https://vitejs.dev/config/\\n   Configuring Vite"),
            std::string::npos)
      << requests[2].body;
  // The page server is on the sandbox's loopback: the agents' address guard refuses it.
  auto fetches = tools("fetch");
  ASSERT_EQ(fetches.size(), 1u) << session().dump();
  EXPECT_EQ(fetches[0]["state"], "error") << fetches[0].dump();
  EXPECT_NE(fetches[0].value("output", "").find(doc + " is not reachable for the agent"), std::string::npos)
      << fetches[0].dump();
  EXPECT_NE(requests[3].body.find("is not reachable for the agent"), std::string::npos) << requests[3].body;
}

}  // namespace
}  // namespace velk::commands
