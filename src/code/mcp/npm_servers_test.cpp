// MCP servers that others write and maintain, from npm's registry (installed by the set-up into
// tools/mcp-servers), run inside a real sandbox and spoken to by our client: the reference
// "everything" server over its standard streams and over Streamable HTTP, and the file system
// server, which learns its folder from our answer to "roots/list".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "code/mcp/mcp.hpp"
#include "code/mcp/session.hpp"
#include "code/mcp/test_support.hpp"
#include "code/mod/sandbox.hpp"
#include "code/program_sandbox/program_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "testkit/skip.hpp"

namespace velk::code::mcp {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The host's copy of the packages. SetUp copies this tree into the sandbox, and the tests name
// only the sandbox paths below.
const fs::path kPackages = fs::path(VELK_SOURCE_DIR) / "tools" / "mcp-servers" / "node_modules";
// Where node looks for the packages' own dependencies: a folder named node_modules.
constexpr const char* kInSandbox = "/home/velk/npm/node_modules";
const std::string kEverything = std::string(kInSandbox) + "/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kFilesystem = std::string(kInSandbox) + "/@modelcontextprotocol/server-filesystem/dist/index.js";

// Each test gets its own sandbox with its own copy of the packages, so nothing a server writes
// reaches the next test. Members are destroyed in reverse order, so `sandbox_` is let go before
// `box_`; keep them declared in this order.
class NpmServers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    // The checks form a chain, so the message names only the first thing found missing.
    if (!runtime::sandbox_installed()) missing = "bubblewrap";
    else if (!fs::exists(kPackages / "@modelcontextprotocol")) missing = "the MCP servers of tools/mcp-servers (scripts/install-deps)";
    else if (!fs::exists("/usr/bin/node")) missing = "node";
    if (!missing.empty()) VELK_SKIP_OR_FAIL() << missing;
    // The box comes first: the sandbox handle made on the next line is meant to work in the folder
    // that `box_` sets up.
    box_.emplace(false);
    sandbox_ = program_sandbox(sandbox::new_sandbox_handle());
    // The packages go into the sandbox user's home as files of their own.
    ASSERT_EQ(sandbox_->run("mkdir -p /home/velk/code/p && echo hello > /home/velk/code/p/greeting.txt", 30).code, 0);
    std::error_code ec;
    // The host's view of kInSandbox: what stands under dir()/sandbox/home/velk here is
    // /home/velk/... for the programs inside. Both paths must change together.
    const fs::path target = box_->dir() / "sandbox" / "home" / "velk" / "npm" / "node_modules";
    // An error here is overwritten by the copy's own, but the copy cannot succeed without the
    // parent folder, so the one check below covers both steps.
    fs::create_directories(target.parent_path(), ec);
    // Links are copied as links; without copy_symlinks the copy would follow them and store the
    // files they point to.
    fs::copy(kPackages, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // The options are shared by the whole process, so limits shortened during one test would
  // otherwise carry over into the next.
  void TearDown() override { set_options({}); }

  // The tests read the state straight after this without polling, so they rely on start_server
  // returning once the start has ended. The folder given here is also the handle's root, which the
  // file system test depends on.
  HandlePtr started(McpServer entry) {
    auto handle = std::make_shared<McpHandle>(std::move(entry), "/home/velk/code/p", sandbox_);
    start_server(handle);
    return handle;
  }
  static std::vector<std::string> names(const McpHandle& handle) {
    std::vector<std::string> out;
    for (const auto& t : server_tools(handle)) out.push_back(t.name);
    return out;
  }
  static bool has(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  }
  // The lock is held while the session is read, so a restart cannot replace it in between. Empty
  // when there is no session.
  static std::string version(const McpHandle& handle) {
    std::shared_lock lock(handle.session_lock);
    return handle.session ? session_version(*handle.session) : std::string();
  }

  std::optional<sandbox_channel::testing::TestSandbox> box_;
  std::shared_ptr<Sandbox> sandbox_;
};

TEST_F(NpmServers, EverythingOverStandardStreamsListsCallsAndHearsACancellation) {
  // What the server reads is kept, so the test sees the cancellation arrive at its input.
  auto handle = started(McpServer{"everything",
                                  {"sh", "-c", "tee /tmp/everything-input.log | node " + kEverything + " stdio"},
                                  "", ".mcp.json", {}, {}});
  ASSERT_EQ(server_status(*handle).first, "ready") << server_status(*handle).second;
  EXPECT_EQ(version(*handle), "2025-06-18");
  auto tools = names(*handle);
  ASSERT_TRUE(has(tools, "echo")) << tools.size();
  ASSERT_TRUE(has(tools, "trigger-long-running-operation"));
  auto echo = call_tool(handle, "echo", Json{{"message", "hello from VELK"}});
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_NE(echo->text.find("hello from VELK"), std::string::npos) << echo->text;
  EXPECT_TRUE(echo->success);

  // Read before the call to know the id it will take: if next_id is 7, the log must show "id":7.
  // This holds only while nothing else sends requests on this handle.
  const std::uint64_t id = handle->next_id.load();
  // A plain text search works because our messages are compact JSON with sorted members: id,
  // jsonrpc, method, then params.
  const std::string call = "\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"tools/call\"";
  // The stop waits until the call is in the log. Stopped earlier, the call might never have been
  // sent, and there would be no cancellation to look for.
  auto long_run = testing::call_and_stop(handle, "trigger-long-running-operation", Json{{"duration", 30}, {"steps", 30}},
                                         [&] { return sandbox_->run("cat /tmp/everything-input.log", 10).out.find(call) != std::string::npos; });
  EXPECT_EQ(long_run.error(), kStoppedText);
  const std::string sent = "\"method\":\"notifications/cancelled\",\"params\":{\"reason\":\"The user stopped the task.\","
                           "\"requestId\":" + std::to_string(id) + "}";
  bool arrived = false;
  // The cancellation passes through tee on its own time, so it may show up after the call has
  // returned; the pauses alone allow 10 s.
  for (int i = 0; i < 200 && !arrived; ++i) {
    arrived = sandbox_->run("cat /tmp/everything-input.log", 10).out.find(sent) != std::string::npos;
    if (!arrived) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(arrived) << "the cancellation reached the server";
  // A cancelled request must leave the session usable for the next one.
  auto after = call_tool(handle, "get-sum", Json{{"a", 2}, {"b", 3}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_NE(after->text.find('5'), std::string::npos) << after->text;
  stop_server(handle);
}

TEST_F(NpmServers, EverythingOverStreamableHttpInTheSandbox) {
  // A port from 20000 to 49999, random so that runs side by side seldom meet.
  const std::string port = std::to_string(20000 + std::random_device{}() % 30000);
  // With exec, node takes the shell's place, so the process killed at the end is the server
  // itself.
  auto server = sandbox_->spawn({"sh", "-c", "PORT=" + port + " exec node " + kEverything + " streamableHttp"});
  ASSERT_TRUE(server) << server.error();
  // Without -f curl exits 0 on any HTTP answer, even an error status, so this waits only for the
  // port to answer: 300 tries with 0.1 s pauses, about 30 s, within the 60 s limit.
  ASSERT_EQ(sandbox_->run("for i in $(seq 1 300); do curl -s -o /dev/null http://127.0.0.1:" + port +
                              "/mcp && exit 0; sleep 0.1; done; exit 1",
                          60)
                .code,
            0)
      << "the server did not come up";
  // The empty argv selects HTTP. The loopback address is the sandbox's, since curl runs in there.
  auto handle = started(McpServer{"everything-http", {}, "http://127.0.0.1:" + port + "/mcp", ".mcp.json", {}, {}});
  ASSERT_EQ(server_status(*handle).first, "ready") << server_status(*handle).second;
  EXPECT_EQ(version(*handle), "2025-06-18");
  ASSERT_TRUE(has(names(*handle), "echo"));
  auto echo = call_tool(handle, "echo", Json{{"message", "over http"}});
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_NE(echo->text.find("over http"), std::string::npos) << echo->text;

  // A stopped call ends at once; the session goes on.
  auto started_at = std::chrono::steady_clock::now();
  // There is no input log here, so the stop goes by time: one second gives the call a chance to
  // reach the server.
  auto long_run = testing::call_and_stop(handle, "trigger-long-running-operation", Json{{"duration", 30}, {"steps", 30}},
                                         [&] { return std::chrono::steady_clock::now() - started_at > 1s; });
  EXPECT_EQ(long_run.error(), kStoppedText);
  // The bound lies below the operation's 30 s, so a call that merely ran to its end would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, 20s);
  auto sum = call_tool(handle, "get-sum", Json{{"a", 20}, {"b", 22}});
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_NE(sum->text.find("42"), std::string::npos) << sum->text;
  (*server)->kill();
}

TEST_F(NpmServers, FilesystemServerTakesItsFolderFromOurRoots) {
  // The command line names no folder, so access to the project can come only from the roots
  // answer.
  auto handle = started(McpServer{"files", {"node", kFilesystem}, "", ".mcp.json", {}, {}});
  ASSERT_EQ(server_status(*handle).first, "ready") << server_status(*handle).second;
  ASSERT_TRUE(has(names(*handle), "list_directory"));
  // The roots answer reaches the server shortly after the handshake.
  std::string listing;
  // Until the roots arrive, a refusal comes as a result marked as an error, so `r` holds a value
  // and the loop goes on; only a failed exchange ends the test at once.
  for (int i = 0; i < 100; ++i) {
    auto r = call_tool(handle, "list_directory", Json{{"path", "/home/velk/code/p"}});
    ASSERT_TRUE(r) << r.error();
    listing = r->text;
    if (r->success && listing.find("greeting.txt") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(listing.find("[FILE] greeting.txt"), std::string::npos) << listing;
  auto read = call_tool(handle, "read_text_file", Json{{"path", "/home/velk/code/p/greeting.txt"}});
  ASSERT_TRUE(read) << read.error();
  // The newline is the one echo wrote in SetUp; the text must come back unchanged.
  EXPECT_EQ(read->text, "hello\n");
  // The refusal is the server's own answer: the call itself succeeds and only `success` is false.
  auto outside = call_tool(handle, "read_text_file", Json{{"path", "/etc/hostname"}});
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_FALSE(outside->success) << "outside the folder our roots named: " << outside->text;
  stop_server(handle);
}

}  // namespace
}  // namespace velk::code::mcp
