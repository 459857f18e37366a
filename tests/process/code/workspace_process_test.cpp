// The built program driven over its bridge as the code window's git panel, terminals, MCP list
// and export list drive it, with the real sandbox.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/program_harness.hpp"
#include "runtime/runtime.hpp"
#include "testkit/skip.hpp"

namespace velk::code {
namespace {
using namespace velk::app::testing::preamble;
using json = nlohmann::json;

// Starts a fresh headless program with its own home for each test, then drives it over HTTP as the
// window would. Folder, git, terminal and MCP calls go through one bridge command, code_call, that
// carries a method name and its params; export approval and the user's MCP file use bridge
// commands of their own. Answers come back as JSON, while terminal output and file changes arrive
// on a separate event stream, so tests poll for those. Each test that needs the folder "demo"
// creates it first, since nothing carries over between tests.
class WorkspaceProcess : public app::testing::ProgramFixture {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    // A fatal failure inside a helper only leaves that helper; the wrapper makes it end SetUp too,
    // before anything is spawned.
    ASSERT_NO_FATAL_FAILURE(make_home("velk-workspace"));
    // Loopback keeps calls to this URL on the machine. It must be in env_ before spawn, which
    // hands the list to the program.
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    pid_ = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    page_ = page_address(0);
    ASSERT_TRUE(page_) << read_file(stdout_path());
    // Opened before the test body runs, so events caused by its first call can already be caught.
    events_.emplace(*page_, httplib::Headers{{"X-Velk-Token", page_->token}});
  }
  void TearDown() override {
    events_.reset();
    // GoogleTest runs TearDown even after SetUp failed or skipped. An empty page_ then means there
    // is no address to send the quit to.
    if (page_) {
      app::testing::post(*page_, "/quit", nullptr);
      EXPECT_EQ(app::testing::wait_exit(pid_), 0);
    }
    ProgramFixture::TearDown();
  }
  // Refusals are tested by passing 422 as status; the returned body then holds the "error" text to
  // compare.
  json code(const std::string& method, const json& params, int status = 200) {
    return app::testing::invoke(*page_, "code_call", {{"method", method}, {"params", params}}, status);
  }
  // Takes params by value, so the folder is added to a copy. They must be an object, which is why
  // calls without other params pass json::object(): a string key on an array would throw.
  json in_demo(json params) {
    params["folder"] = "demo";
    return params;
  }

  pid_t pid_ = -1;
  std::optional<Page> page_;
  std::optional<app::testing::EventReader> events_;
};

TEST_F(WorkspaceProcess, GitPanelRoundTrip) {
  ASSERT_EQ(code("create_folder", {{"name", "demo"}, {"git", true}})["name"], "demo");
  ASSERT_EQ(code("save_text", in_demo({{"path", "README.md"}, {"content", "hello\n"}})), json({{"ok", true}}));
  json status = code("git_status", in_demo(json::object()));
  EXPECT_EQ(status["repo"], true) << status.dump();
  EXPECT_NE(status.dump().find("README.md"), std::string::npos) << status.dump();
  // README.md was saved but not added to git by the test, yet its diff must show the content as
  // added lines.
  EXPECT_NE(code("git_diff", in_demo({{"path", "README.md"}}))["diff"].get<std::string>().find("+hello"),
            std::string::npos);
  // With "all" the commit takes in the new file without a separate staging call.
  EXPECT_TRUE(code("git_commit", in_demo({{"message", "First"}, {"all", true}})).contains("commit"));
  EXPECT_EQ(code("git_log", in_demo({{"limit", 5}}))[0]["subject"], "First");
  json check = code("git_check", in_demo(json::object()));
  EXPECT_EQ(check["missing"][0], "git_no_remote") << check.dump();
  // What the panel sends is checked before any script runs.
  EXPECT_EQ(code("git_discard", in_demo({{"paths", {"/etc/passwd"}}}), 422)["error"], "Only paths inside the folder.");
  // A rev that begins with dashes would reach git as an option, and --output names a file to
  // write, so it has to be refused as a revision.
  EXPECT_EQ(code("git_show", in_demo({{"rev", "--output=/tmp/x"}}), 422)["error"], "bad revision");
  // The match is on raw event text, so it relies on compact JSON with "folder" directly before
  // "kind".
  EXPECT_TRUE(wait_until([&] { return events_->seen(R"("folder":"demo","kind":"files")"); }));
}

TEST_F(WorkspaceProcess, TerminalsOverTheBridgeAndTheNinthRefused) {
  ASSERT_EQ(code("create_folder", {{"name", "demo"}})["name"], "demo");
  // The name is never typed into the terminal. Seeing it later proves that ls ran in the folder,
  // as an echo of the typed input could not contain it.
  ASSERT_EQ(code("save_text", in_demo({{"path", "marker-file.txt"}, {"content", "x"}})), json({{"ok", true}}));
  std::string first = code("term_open", in_demo({{"cols", 80}, {"rows", 24}}))["id"];
  ASSERT_EQ(code("term_write", {{"id", first}, {"data", "ls\n"}}), json({{"ok", true}}));
  EXPECT_TRUE(wait_until([&] { return events_->seen("marker-file.txt"); }, std::chrono::seconds(20)))
      << events_->received();
  EXPECT_TRUE(events_->seen(R"("id":")" + first + R"(","kind":"term")")) << "output arrives as code events";

  // One terminal is open already, so six more make seven and leave a single free place for the two
  // racing calls.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(code("term_open", in_demo(json::object())).contains("id"));
  // The eighth and the ninth at once: the limit is taken in one step, so exactly one opens.
  std::vector<json> answers(2);
  // The threads post directly because code() expects one fixed status and either call may be the
  // refused one. Each writes only its own element of the presized vector, so no lock is needed
  // before the joins.
  std::vector<std::thread> openers;
  for (int i = 0; i < 2; ++i) {
    openers.emplace_back([&, i] {
      auto r = app::testing::post(*page_, "/invoke/code_call",
                                  {{"method", "term_open"}, {"params", {{"folder", "demo"}}}});
      answers[i] = r ? json::parse(r->body, nullptr, false) : json();
    });
  }
  for (auto& t : openers) t.join();
  int opened = 0, refused = 0;
  for (const json& a : answers) {
    if (a.contains("id")) ++opened;
    if (a.value("error", "") == "At most 8 terminals at a time.") ++refused;
  }
  EXPECT_EQ(opened, 1) << answers[0].dump() << answers[1].dump();
  EXPECT_EQ(refused, 1);
  json list = code("term_list", json::object());
  // 1 + 6 + 1 = 8: the refused call must not leave an entry behind.
  ASSERT_EQ(list.size(), 8u);
  for (const json& t : list) code("term_close", {{"id", t["id"]}});
  EXPECT_TRUE(wait_until([&] { return events_->seen(R"("id":")" + first + R"(","kind":"term_exit")"); }));
  // Polled, because the list need not be empty at the moment the close calls return.
  EXPECT_TRUE(wait_until([&] { return code("term_list", json::object()).empty(); }));
}

TEST_F(WorkspaceProcess, McpServerOfAFolderListedStartedAndStopped) {
  ASSERT_EQ(code("create_folder", {{"name", "demo"}})["name"], "demo");
  std::ifstream in(std::string(VELK_SOURCE_DIR) + "/src/code/mcp/testdata/mcp_test_server.py");
  std::stringstream server;
  server << in.rdbuf();
  ASSERT_EQ(code("save_text", in_demo({{"path", "server.py"}, {"content", server.str()}})), json({{"ok", true}}));
  // The server's path is written as it appears where the command runs, not as a path under the
  // test's home_.
  ASSERT_EQ(code("save_text", in_demo({{"path", ".mcp.json"},
                                       {"content", R"({"mcpServers":{"local":{"command":"python3",)"
                                                   R"("args":["/home/velk/code/demo/server.py"]}}})"}})),
            json({{"ok", true}}));
  json listed = code("mcp_list", in_demo(json::object()));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "local");
  // What the folder brings waits for the user's word, also in a folder made in the window.
  EXPECT_EQ(listed[0]["state"], "waiting") << "listing starts nothing";
  // Switching it on is that word; listing still starts nothing.
  EXPECT_EQ(code("mcp_toggle", in_demo({{"name", "local"}, {"on", true}}))[0]["state"], "stopped");
  // Restart also serves as the first start: the state goes from "waiting" to "stopped" by the
  // toggle and to "ready" here, when the tools are listed as well.
  json started = code("mcp_restart", in_demo({{"name", "local"}}));
  ASSERT_EQ(started[0]["state"], "ready") << started.dump();
  EXPECT_EQ(started[0]["tools"][0]["name"], "echo");
  EXPECT_EQ(code("mcp_restart", in_demo({{"name", "nobody"}}), 422)["error"], "Unknown MCP server.");
  // Deleting the folder stops its servers first.
  EXPECT_EQ(code("delete_folder", {{"name", "demo"}}), json({{"ok", true}}));
}

TEST_F(WorkspaceProcess, ExportOfAFolderFileAndABlockedType) {
  ASSERT_EQ(code("create_folder", {{"name", "demo"}})["name"], "demo");
  ASSERT_EQ(code("save_text", in_demo({{"path", "notes.md"}, {"content", "a\nb\n"}})), json({{"ok", true}}));
  ASSERT_EQ(code("save_text", in_demo({{"path", "tool.exe"}, {"content", "MZ"}})), json({{"ok", true}}));
  json notes = code("export_file", in_demo({{"path", "notes.md"}}));
  EXPECT_EQ(notes["relative_path"], "demo/notes.md");
  EXPECT_EQ(notes["is_new"], true);
  // "a\nb\n" counts as two lines. With no earlier copy each is an insert, so the first has no old
  // number and new number 1.
  EXPECT_EQ(notes["lines_added"], 2);
  EXPECT_EQ(notes["diff_lines"][0], json({{"tag", "insert"}, {"content", "a"}, {"old_line_num", nullptr}, {"new_line_num", 1}}));
  // A blocked type is still staged and answered normally, only marked; the refusal comes at
  // approval.
  json blocked = code("export_file", in_demo({{"path", "tool.exe"}}));
  EXPECT_EQ(blocked["is_blocked"], true);
  EXPECT_EQ(code("export_file", in_demo({{"path", "../../.bashrc"}}), 422)["error"], "Only paths inside the folder.");
  // Two entries, so the refused path outside the folder was not staged.
  ASSERT_EQ(app::testing::invoke(*page_, "get_staged_files").size(), 2u);

  json refused = app::testing::invoke(*page_, "approve_and_export_file", {{"stagedId", blocked["id"]}}, 422);
  EXPECT_EQ(refused["error"], "Security block: “tool.exe” is a blocked file type and will not be copied to this computer.");
  json exported = app::testing::invoke(*page_, "approve_and_export_file", {{"stagedId", notes["id"]}});
  EXPECT_EQ(exported["success"], true) << exported.dump();
  EXPECT_EQ(read_file(home_ / "VELK_Workspace" / "demo" / "notes.md"), "a\nb\n");
  EXPECT_FALSE(fs::exists(home_ / "VELK_Workspace" / "demo" / "tool.exe"));
  // The exported file has left the list, 2 - 1 = 1, and the blocked one stays after its refusal.
  EXPECT_EQ(app::testing::invoke(*page_, "get_staged_files").size(), 1u);
}

TEST_F(WorkspaceProcess, UserMcpFileAndCheckNoteCommands) {
  using app::testing::invoke;
  // Before anything is saved, reading gives an empty but valid skeleton instead of an error.
  EXPECT_EQ(invoke(*page_, "user_mcp_read"), "{\n  \"mcpServers\": {}\n}\n");
  const std::string mine = R"({"mcpServers":{"notes":{"command":"python3","args":["n.py"]}}})";
  EXPECT_EQ(invoke(*page_, "user_mcp_save", {{"text", mine}}), nullptr);
  // The text comes back exactly as sent, without reformatting or an added newline.
  EXPECT_EQ(invoke(*page_, "user_mcp_read"), mine);
  EXPECT_TRUE(invoke(*page_, "user_mcp_save", {{"text", "{broken"}}, 422)["error"].get<std::string>().starts_with("JSON: "));
  EXPECT_EQ(invoke(*page_, "user_mcp_read"), mine) << "a refused text leaves the file alone";

  json made = invoke(*page_, "verify_setup", {{"id", "default"}});
  EXPECT_EQ(made["created"], true) << made.dump();
  // The new note already has its table header, which must not count as a recipe.
  EXPECT_EQ(made["recipes"], 0);
  std::string note = made["path"];
  EXPECT_TRUE(note.ends_with("/00 Kern/Prüfung.md")) << note;
  EXPECT_NE(read_file(note).find("| Name | Command | Address | Start | Expect | Timeout |"), std::string::npos);
  {
    // The temporary stream closes at the end of the statement, so the row is on disk before the
    // next call reads it. Append mode keeps the header above; the cells follow its order, with
    // Address and Start left empty, Expect exit0 and Timeout 60.
    std::ofstream(note, std::ios::app) << "| tests | make test | | | exit0 | 60 |\n";
  }
  json again = invoke(*page_, "verify_setup", {{"id", "default"}});
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["recipes"], 1) << "an existing note is kept and read";
  EXPECT_EQ(invoke(*page_, "verify_setup", {{"id", "nope"}}, 422)["error"], "project not found");
}

}  // namespace
}  // namespace velk::code
