// The registry against a real sandbox: the user's and the project's files, on/off lists, folder
// trust, listing without starting, loads that keep unchanged handles, restart and stop.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "code/mcp/mcp.hpp"
#include "code/mcp/test_support.hpp"
#include "code/mod/config.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/trust.hpp"
#include "events/events.hpp"
#include "code/program_sandbox/program_sandbox.hpp"
#include "i18n/i18n.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::code::mcp {
namespace {

using testing::await_starts;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    i18n::set_current_language(i18n::Lang::en);
    box_.emplace(false);
    sandbox_ = program_sandbox(sandbox::new_sandbox_handle());
    std::ifstream in(std::string(VELK_TESTDATA) + "/mcp_test_server.py");
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(sandbox_->write_file("/home/velk/mcp_test_server.py", text.str()));
    ctx_.sandbox = sandbox_;
    ctx_.trust_file = dir_.path() / "trusted.json";
  }
  void write(const std::string& path, const std::string& text) { ASSERT_TRUE(sandbox_->write_file(path, text)); }
  int running() {
    return std::stoi(sandbox_->run("pgrep -f mcp_test_server.py | wc -l", 10).out);
  }
  static std::string server(const std::string& extra = "") {
    return R"({"command":"python3","args":["/home/velk/mcp_test_server.py"])" + extra + "}";
  }
  std::map<std::string, std::string> states(const Json& list) {
    std::map<std::string, std::string> out;
    for (const Json& o : list) out[o["name"]] = o["state"];
    return out;
  }
  util::testing::TempDir dir_;
  std::optional<sandbox_channel::testing::TestSandbox> box_;
  std::shared_ptr<Sandbox> sandbox_;
  McpServer project_entry(const std::string& name) {
    for (const McpServer& e : config_paths(*sandbox_, folder_))
      if (e.name == name) return e;
    ADD_FAILURE() << "no project server " << name;
    return {};
  }
  // Waits (bounded) until `n` test servers run in the sandbox.
  bool running_now(int n) {
    for (int i = 0; i < 200 && running() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return running() == n;
  }
  McpContext ctx_;
  McpRegistry registry_;
  const std::string folder_ = "/home/velk/code/proj";
};

TEST_F(Registry, LoadsListsTrustsRestartsAndStops) {
  write("/home/velk/.velk-code/mcp.json", R"({"mcpServers":{"shared":)" + server() + "}}");
  write(folder_ + "/.mcp.json", R"({"mcpServers":{"shared":{"command":"false"},"proj":)" + server() +
                                    R"(,"offsrv":)" + server() + "}}");
  write(folder_ + "/.velk/settings.local.json", R"({"disabledMcpjsonServers":["offsrv"],"enabledMcpjsonServers":["offsrv","proj"]})");

  // Listing shows the servers without starting any; the project's own on-list does not vouch for
  // its server, so it waits for the user's trust.
  Json listed = servers_status(registry_, ctx_, folder_);
  EXPECT_EQ(states(listed), (std::map<std::string, std::string>{{"offsrv", "off"}, {"proj", "waiting"}, {"shared", "stopped"}}));
  EXPECT_EQ(listed[0]["source"], "/home/velk/.velk-code/mcp.json") << "the user's entry wins over the project's";
  EXPECT_EQ(listed[0]["kind"], "stdio");
  EXPECT_EQ(listed[0]["command"], "python3 /home/velk/mcp_test_server.py");
  EXPECT_EQ(running(), 0);

  auto handles = ensure_servers({}, registry_, ctx_, folder_);
  await_starts(handles);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0]->entry.name, "shared");
  EXPECT_EQ(server_status(*handles[0]).first, "ready") << server_status(*handles[0]).second;
  EXPECT_EQ(running(), 1);
  Json ready = servers_status(registry_, ctx_, folder_);
  EXPECT_EQ(ready[0]["tools"].size(), 11u);
  EXPECT_EQ(ready[0]["tools"][0], Json({{"name", "echo"}, {"description", "Echo the text back. Second sentence."}, {"read_only", true}}));

  // A second load keeps the same handles with their sessions.
  auto ids = handles[0]->next_id.load();
  auto again = ensure_servers({}, registry_, ctx_, folder_);
  EXPECT_EQ(again, handles);
  EXPECT_EQ(handles[0]->next_id.load(), ids);

  // The user's trust record, kept outside the project, lets the project's server run.
  McpServer proj = project_entry("proj");
  store_trust_entry(ctx_.trust_file, TrustEntry{folder_, false, {trust_key(proj)}, {}});
  auto trusted = ensure_servers({}, registry_, ctx_, folder_);
  await_starts(trusted);
  ASSERT_EQ(trusted.size(), 2u);
  EXPECT_EQ(trusted[0], handles[0]);
  EXPECT_EQ(trusted[1]->entry.name, "proj");
  EXPECT_EQ(server_status(*trusted[1]).first, "ready");

  EXPECT_EQ(restart_server(registry_, folder_, "nope").error(), "Unknown MCP server.");
  EXPECT_EQ(restart_server(registry_, "/never/loaded", "proj").error(), "Unknown MCP server.");
  EXPECT_TRUE(restart_server(registry_, folder_, "proj"));
  EXPECT_EQ(server_status(*trusted[1]).first, "ready");

  // An extra entry of a name already taken is dropped.
  McpServer extra{"proj", {}, "http://127.0.0.1:9/x", "VELK", {}, {}};
  EXPECT_EQ(ensure_servers({extra}, registry_, ctx_, folder_).size(), 2u);

  stop_all(registry_, folder_);
  EXPECT_EQ(folder_servers(registry_, folder_).size(), 2u);
  EXPECT_EQ(server_status(*trusted[0]).first, "ready");
  for (int i = 0; i < 100 && running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(running(), 0);

  // A changed user entry is a new handle; the old one is stopped and dropped.
  write("/home/velk/.velk-code/mcp.json", R"({"mcpServers":{"shared":)" + server(R"(,"env":{"A":"1"})") + "}}");
  auto changed = ensure_servers({}, registry_, ctx_, folder_);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_NE(changed[0], trusted[0]);
  EXPECT_EQ(changed[1], trusted[1]);
  EXPECT_EQ(changed[0]->entry.env.at("A"), "1");
  await_starts(changed);
  stop_all(registry_, folder_);
}

// Whether a project's server runs is the user's decision alone: neither the project's on-lists (in
// any of its settings files) nor the trust prompt setting can start it, and a refusal keeps it
// stopped even in a folder the user created.
TEST_F(Registry, OnlyTheUsersOwnDecisionLetsAProjectServerRun) {
  write(folder_ + "/.mcp.json", R"({"mcpServers":{"proj":)" + server() + "}}");
  McpServer proj = project_entry("proj");
  const std::string key = trust_key(proj);
  struct Case {
    const char* what;
    std::optional<TrustEntry> entry;
    std::string settings_file;
    std::string settings;
    std::string state;
  };
  const Case cases[] = {
      {"no decision, on-list in the checked-in settings", std::nullopt, ".velk/settings.json",
       R"({"enabledMcpjsonServers":["proj"]})", "waiting"},
      {"no decision, on-list in the other tool's local settings", std::nullopt, ".claude/settings.local.json",
       R"({"enabledMcpjsonServers":["proj"]})", "waiting"},
      {"trusted by the user", TrustEntry{folder_, false, {key}, {}}, ".velk/settings.json", "{}", "ready"},
      {"a folder the user created", TrustEntry{folder_, true, {}, {}}, ".velk/settings.json", "{}", "ready"},
      {"refused, on-list in the project", TrustEntry{folder_, false, {}, {key}}, ".velk/settings.local.json",
       R"({"enabledMcpjsonServers":["proj"]})", "refused"},
      {"refused in a folder the user created", TrustEntry{folder_, true, {}, {key}}, ".velk/settings.json", "{}",
       "refused"},
      {"trusted, but switched off", TrustEntry{folder_, false, {key}, {}}, ".velk/settings.local.json",
       R"({"disabledMcpjsonServers":["proj"]})", "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove(ctx_.trust_file, ec);
    if (c.entry) store_trust_entry(ctx_.trust_file, *c.entry);
    (void)sandbox_->run("rm -rf " + folder_ + "/.velk " + folder_ + "/.claude", 10);
    write(folder_ + "/" + c.settings_file, c.settings);
    auto handles = ensure_servers({}, registry_, ctx_, folder_);
    await_starts(handles);
    const bool runs = c.state == "ready";
    EXPECT_EQ(handles.size(), runs ? 1u : 0u);
    EXPECT_EQ(states(servers_status(registry_, ctx_, folder_)), (std::map<std::string, std::string>{{"proj", c.state}}));
    EXPECT_TRUE(running_now(runs ? 1 : 0)) << running();
  }
  // The user's own decision moves the key between the lists: switched on, it runs again.
  record_trust_decision(ctx_.trust_file, folder_, key, true);
  auto entry = trust_entry_for(ctx_.trust_file, folder_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ok, std::vector<std::string>{key});
  EXPECT_TRUE(entry->no.empty());
  (void)sandbox_->run("rm -rf " + folder_ + "/.velk", 10);
  auto again = ensure_servers({}, registry_, ctx_, folder_);
  EXPECT_EQ(again.size(), 1u);
  // The load starts it beside the caller: wait for that start, not for a count of polls.
  await_starts(again);
  EXPECT_TRUE(running_now(1));
  stop_all(registry_, folder_);
  EXPECT_TRUE(running_now(0));
}

// A load never waits for a server: one that never answers its handshake and one whose address
// refuses connections are both in the answer at once, "starting"; the turn that loaded goes on.
// A server in "error" at an address is started again by a later load only after its pause, which
// doubles with every start that fails again; a restart by the user does not wait for it.
TEST_F(Registry, LoadsStartServersBesideTheCallerAndRetryAfterAGrowingPause) {
  const Options before = options();
  Options o = before;
  o.initialize = std::chrono::milliseconds(20'000);
  o.retry_first = std::chrono::hours(1);
  o.retry_longest = std::chrono::hours(3);
  set_options(o);
  write("/home/velk/.velk-code/mcp.json",
        R"({"mcpServers":{"silent":{"command":"sleep","args":["1000"]},"down":{"url":"http://127.0.0.1:9/mcp"}}})");
  auto handles = ensure_servers({}, registry_, ctx_, folder_);
  ASSERT_EQ(handles.size(), 2u);
  std::map<std::string, HandlePtr> by_name;
  for (const auto& h : handles) by_name[h->entry.name] = h;
  // The handshake of "silent" takes its whole time limit: the load answered before it.
  EXPECT_EQ(server_status(*by_name["silent"]).first, "starting");
  EXPECT_NE(server_status(*by_name["down"]).first, "ready");

  const HandlePtr down = by_name["down"];
  await_starts({down});
  EXPECT_EQ(server_status(*down).first, "error");
  EXPECT_FALSE(server_status(*down).second.empty());
  EXPECT_EQ(down->failed_starts, 1u);
  // Within its pause, loads leave it as it is.
  for (int i = 0; i < 3; ++i) {
    auto again = ensure_servers({}, registry_, ctx_, folder_);
    EXPECT_EQ(again, handles);
    await_starts({down});
  }
  EXPECT_EQ(down->failed_starts, 1u);
  EXPECT_EQ(server_status(*down).first, "error");
  // Once the pause has passed the next load starts it again; failing again doubles the pause.
  {
    std::lock_guard lock(down->start_lock);
    down->retry_at = std::chrono::steady_clock::now();
  }
  (void)ensure_servers({}, registry_, ctx_, folder_);
  await_starts({down});
  EXPECT_EQ(down->failed_starts, 2u);
  EXPECT_GT(down->retry_at - std::chrono::steady_clock::now(), std::chrono::minutes(110));
  // The user's restart starts it at once.
  EXPECT_TRUE(restart_server(registry_, folder_, "down"));
  EXPECT_EQ(down->failed_starts, 3u);
  EXPECT_EQ(server_status(*down).first, "error");
  // A pause never grows past the longest.
  EXPECT_LE(down->retry_at - std::chrono::steady_clock::now(), std::chrono::hours(3));

  // Stopped, the silent server's handshake ends at once.
  stop_all(registry_, folder_);
  await_starts(handles);
  set_options(before);
}

// The user's server is one handle and one process for every folder that uses it, told of each of
// them as its roots; a project's own server stays its folder's. It stops once no folder uses it.
TEST_F(Registry, ASharedServerRunsOnceForAllFoldersThatUseIt) {
  const std::string workspace(kWorkspaceFolder);
  write("/home/velk/.velk-code/mcp.json", R"({"mcpServers":{"mine":)" + server() + "}}");
  write(folder_ + "/.mcp.json", R"({"mcpServers":{"proj":)" + server() + "}}");
  write(workspace + "/.mcp.json", R"({"mcpServers":{"proj":)" + server() + "}}");
  for (const std::string& f : {folder_, workspace})
    store_trust_entry(ctx_.trust_file, TrustEntry{f, true, {}, {}});
  auto code = ensure_servers({}, registry_, ctx_, folder_);
  await_starts(code);
  auto chat = ensure_servers({}, registry_, ctx_, workspace);
  ASSERT_EQ(code.size(), 2u);
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(code[0], chat[0]) << "the user's server has one handle";
  EXPECT_TRUE(code[0]->shared);
  EXPECT_EQ(code[0]->folder, kSharedFolder);
  EXPECT_NE(code[1], chat[1]) << "each folder has its own project server";
  EXPECT_EQ(code[1]->folder, folder_);
  await_starts({code[0], code[1], chat[1]});
  EXPECT_TRUE(running_now(3)) << running();
  // Told of both folders, the second one after the server had started.
  const std::string both = R"({"name": "proj", "uri": "file:///home/velk/code/proj"})";
  std::string roots;
  for (int i = 0; i < 200; ++i) {
    auto r = call_tool(code[0], "roots", Json::object());
    ASSERT_TRUE(r) << r.error();
    roots = r->text;
    if (roots.find(both) != std::string::npos && roots.find(R"({"name": "workspace", "uri": "file:///home/velk/workspace"})") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(roots.find(both), std::string::npos) << roots;
  EXPECT_NE(roots.find("file:///home/velk/workspace"), std::string::npos) << roots;
  auto own = call_tool(code[1], "roots", Json::object());
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->text, R"([{"name": "project", "uri": "file:///home/velk/code/proj"}])");

  // Stopping one folder's servers (before it is renamed) leaves the shared one running, told of
  // the other folder alone.
  stop_all(registry_, folder_);
  EXPECT_TRUE(running_now(2)) << running();
  for (int i = 0; i < 200; ++i) {
    auto r = call_tool(code[0], "roots", Json::object());
    ASSERT_TRUE(r) << r.error();
    roots = r->text;
    if (roots.find(both) == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(roots, R"([{"name": "workspace", "uri": "file:///home/velk/workspace"}])");
  // Gone from the user's file, which every folder reads: the first folder's load that sees it
  // stops it for all of them, and the other folder's list no longer has it.
  write("/home/velk/.velk-code/mcp.json", R"({"mcpServers":{}})");
  EXPECT_EQ(ensure_servers({}, registry_, ctx_, folder_).size(), 1u);
  EXPECT_TRUE(running_now(1)) << running();
  ASSERT_EQ(folder_servers(registry_, workspace).size(), 1u);
  EXPECT_EQ(folder_servers(registry_, workspace)[0]->entry.name, "proj");
  EXPECT_EQ(ensure_servers({}, registry_, ctx_, workspace).size(), 1u);
  EXPECT_TRUE(running_now(1)) << running();
  stop_all(registry_, workspace);
  EXPECT_TRUE(running_now(0)) << running();
}

// What a call meets: a server whose start is under way is waited for; one known to be down answers
// at once with its error, is tried again in the background once its pause has passed and stays
// "error" meanwhile; one that never finishes its handshake is given up on after the call's wait.
TEST_F(Registry, CallsWaitForAStartingServerButNeverForADownOne) {
  const Options before = options();
  Options o = before;
  o.initialize = std::chrono::milliseconds(20'000);
  o.call_wait = std::chrono::milliseconds(1'500);
  o.retry_first = std::chrono::hours(1);
  set_options(o);
  write("/home/velk/.velk-code/mcp.json", R"({"mcpServers":{"fresh":)" + server() +
                                              R"(,"broken":{"command":"false"},"silent":{"command":"sleep","args":["1000"]}}})");
  std::map<std::string, HandlePtr> by_name;
  for (const auto& h : ensure_servers({}, registry_, ctx_, folder_)) by_name[h->entry.name] = h;
  // Called at once after the load that began its start.
  auto echo = call_tool(by_name["fresh"], "echo", Json{{"text", "just added"}});
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->text, "just added\ndone");

  const HandlePtr broken = by_name["broken"];
  await_starts({broken});
  ASSERT_EQ(server_status(*broken).first, "error");
  auto started = std::chrono::steady_clock::now();
  auto down = call_tool(broken, "echo", Json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("broken: not connected: ")) << down.error();
  EXPECT_EQ(broken->failed_starts, 1u) << "tried again within its pause";
  // Once the pause has passed, a call starts it again beside itself, and the server stays "error".
  {
    std::lock_guard lock(broken->start_lock);
    broken->retry_at = std::chrono::steady_clock::now();
  }
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(await_ready(broken, std::chrono::seconds(30)), "error");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(server_status(*broken).first, "error");
  await_starts({broken});
  EXPECT_EQ(broken->failed_starts, 2u);
  EXPECT_EQ(server_status(*broken).first, "error");

  auto silent = call_tool(by_name["silent"], "echo", Json::object());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "silent: still starting after 1 s; try again in a moment");
  stop_all(registry_, folder_);
  await_starts({by_name["silent"]});
  set_options(before);
}

// A turn waits for a server's start once: every layer that names it ends its wait at the same
// time, the call wait after the first naming, and a later call is answered at once; a stop ends a
// wait at once.
TEST_F(Registry, ATurnWaitsForAStartOnceAndAStopEndsTheWait) {
  const Options before = options();
  Options o = before;
  o.call_wait = std::chrono::milliseconds(1'500);
  set_options(o);
  write("/home/velk/.velk-code/mcp.json", R"({"mcpServers":{"silent":{"command":"sleep","args":["1000"]}}})");
  const auto handles = ensure_servers({}, registry_, ctx_, folder_);
  ASSERT_EQ(handles.size(), 1u);
  const HandlePtr silent = handles[0];
  StartWaits turn;
  const auto started = std::chrono::steady_clock::now();
  const auto until = turn.until("silent");
  EXPECT_EQ(turn.until("silent"), until);
  EXPECT_EQ(await_ready(silent, until), "starting");
  auto called = call_tool(silent, "echo", Json::object(), {}, turn.until("silent"));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(1'400));
  EXPECT_LT(waited, std::chrono::milliseconds(2'500)) << "the call waited again";
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error(), "silent: still starting after 1 s; try again in a moment");
  // A later call of the turn: at once.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(call_tool(silent, "echo", Json::object(), {}, turn.until("silent")));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));

  // Another turn waits anew; its stop ends the wait at once.
  o.call_wait = std::chrono::milliseconds(60'000);
  set_options(o);
  StartWaits next;
  std::stop_source stop;
  // Stopped once the window has been told that the call waits.
  std::chrono::steady_clock::time_point stopped_at;
  events::set_sink([&](const std::string& name, const nlohmann::json& payload) {
    if (name != "mcp-event" || !payload.value("waiting", false)) return;
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto stopped = call_tool(silent, "echo", Json::object(), stop.get_token(), next.until("silent"));
  const auto ended = std::chrono::steady_clock::now();
  events::clear_sink();
  ASSERT_TRUE(stop.stop_requested()) << "the call did not wait";
  EXPECT_LT(ended - stopped_at, std::chrono::seconds(10));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kStoppedText);
  stop_all(registry_, folder_);
  await_starts(handles);
  set_options(before);
}

TEST_F(Registry, WithoutASandboxTheListIsEmpty) {
  McpContext none;
  none.sandbox = missing_sandbox();
  EXPECT_TRUE(ensure_servers({}, registry_, none, folder_).empty());
  EXPECT_EQ(servers_status(registry_, none, folder_), Json::array());
}

// However a project's file is written (here as any program writes it), a server it no longer lists
// ends and leaves the folder's list without a load; the one still listed keeps its handle.
TEST_F(Registry, AServerTheProjectsFileNoLongerListsEndsWithoutALoad) {
  write(folder_ + "/.mcp.json", R"({"mcpServers":{"kept":)" + server() + R"(,"dropped":)" + server() + "}}");
  const std::vector<McpServer> both = config_paths(*sandbox_, folder_);
  ASSERT_EQ(both.size(), 2u);
  store_trust_entry(ctx_.trust_file, TrustEntry{folder_, false, {trust_key(both[0]), trust_key(both[1])}, {}});
  auto handles = ensure_servers({}, registry_, ctx_, folder_);
  await_starts(handles);
  ASSERT_EQ(handles.size(), 2u);
  ASSERT_TRUE(running_now(2));
  const HandlePtr kept = handles[0]->entry.name == "kept" ? handles[0] : handles[1];
  write(folder_ + "/.mcp.json", R"({"mcpServers":{"kept":)" + server() + "}}");
  EXPECT_TRUE(running_now(1));
  EXPECT_EQ(folder_servers(registry_, folder_), std::vector<HandlePtr>{kept});
  EXPECT_EQ(server_status(*kept).first, "ready");
  stop_all(registry_, folder_);
  EXPECT_TRUE(running_now(0));
}

// A project's file that stops reading ends nothing and is told with its path; the list of damaged
// files names it until it reads again, which is told once too; a damaged file taken away is told as
// no longer damaged. A file that never was damaged is never told as readable.
TEST_F(Registry, ADamagedFileIsToldUntilItReadsAgainOrIsGone) {
  std::mutex mutex;
  std::vector<Json> told;
  events::set_sink([&](const std::string& name, const nlohmann::json& payload) {
    if (name != "mcp-event" || payload.value("kind", "") == "waiting") return;
    std::lock_guard lock(mutex);
    told.push_back(payload);
  });
  struct ClearSink {
    ~ClearSink() { events::clear_sink(); }
  } clear_sink;
  const auto count = [&](const std::string& kind) {
    std::lock_guard lock(mutex);
    return std::count_if(told.begin(), told.end(), [&](const Json& e) { return e.value("kind", "") == kind; });
  };
  const auto until = [&](const std::string& kind, long n) {
    for (int i = 0; i < 600 && count(kind) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return count(kind) >= n;
  };
  const std::string file = folder_ + "/.mcp.json";
  const std::string good = R"({"mcpServers":{"kept":)" + server() + "}}";
  write(file, good);
  store_trust_entry(ctx_.trust_file, TrustEntry{folder_, false, {trust_key(project_entry("kept"))}, {}});
  auto handles = ensure_servers({}, registry_, ctx_, folder_);
  await_starts(handles);
  ASSERT_TRUE(running_now(1));
  EXPECT_EQ(damaged_files(registry_), Json::array());

  write(file, R"({"mcpServers": {"kept": )");
  ASSERT_TRUE(until("damaged", 1)) << "the damaged file was not told";
  const Json listed = damaged_files(registry_);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("file", ""), file);
  EXPECT_FALSE(listed[0].value("error", "").empty());
  EXPECT_EQ(count("readable"), 0);
  EXPECT_EQ(running(), 1) << "a damaged file ended its server";

  write(file, good);
  ASSERT_TRUE(until("readable", 1)) << "the file reading again was not told";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(told.back(), (Json{{"kind", "readable"}, {"file", file}}));
  }
  EXPECT_EQ(damaged_files(registry_), Json::array());
  EXPECT_EQ(running(), 1);

  write(file, "[1, 2");
  ASSERT_TRUE(until("damaged", 2));
  EXPECT_EQ(damaged_files(registry_).size(), 1u);
  ASSERT_EQ(sandbox_->run("rm " + file, 10).code, 0);
  ASSERT_TRUE(until("readable", 2)) << "the damaged file taken away was not told";
  EXPECT_EQ(damaged_files(registry_), Json::array());
  // Each change was told once, and only for the file that was damaged.
  std::this_thread::sleep_for(kFileLook * 5);
  EXPECT_EQ(count("damaged"), 2);
  EXPECT_EQ(count("readable"), 2);
  stop_all(registry_, folder_);
}

}  // namespace
}  // namespace velk::code::mcp
