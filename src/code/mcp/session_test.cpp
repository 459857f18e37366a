// MCP sessions: the curl script and its output, result rendering, the tool texts, and real
// servers written for the tests: one over standard streams in the sandbox, one over Streamable
// HTTP in the sandbox (reached with curl), and one on the host's loopback (the system's own kind).
#include <gtest/gtest.h>

#include <random>
#include <httplib.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <optional>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "code/mcp/mcp.hpp"
#include "code/mcp/test_support.hpp"
#include "code/mod/sandbox.hpp"
#include "code/program_sandbox/program_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "testkit/skip.hpp"

namespace velk::code::mcp {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The headers and body travel base64-encoded inside the script. The test therefore checks both
// that the plain secret is absent and that the expected encoded header block is present; the
// absence checks alone would also pass if the headers were lost.
TEST(Curl, ScriptKeepsHeadersAndBodyOffTheCommandLine) {
  std::string script = curl_script("https://h/mcp?x='1'", std::string("s-1"),
                                   {{"Authorization", "Bearer top-secret"}, {"Bad Name", "x"}, {"X-Multi", "a\r\nb"}},
                                   Json{{"method", "m"}}, 2, "2025-03-26");
  EXPECT_EQ(script.find("top-secret"), std::string::npos);
  EXPECT_EQ(script.find("\"method\""), std::string::npos);
  // The limit passed in is 2, yet the script says 5: a short limit is raised, while the 60 used
  // further down stays 60.
  EXPECT_NE(script.find("--max-time 5 --proto '=http,https'"), std::string::npos);
  // Every single quote in the address closes the quoted string, adds an escaped quote and opens it
  // again, so '1' becomes '\''1'\''. The "--" before it ends curl's options, so an address can't
  // be read as one.
  EXPECT_NE(script.find("-- 'https://h/mcp?x='\\''1'\\'''"), std::string::npos) << script;
  // The block is compared as one encoded string, so order and line ends count too. "Bad Name" has
  // a space and is dropped whole, while "a\r\nb" loses its line break and becomes "ab"; kept, the
  // break would start a header line of its own.
  std::string headers_b64 = sandbox_channel::encode_base64(
      "Content-Type: application/json\nAccept: application/json, text/event-stream\nMCP-Protocol-Version: 2025-03-26\n"
      "Mcp-Session-Id: s-1\nAuthorization: Bearer top-secret\nX-Multi: ab\n");
  EXPECT_NE(script.find(headers_b64), std::string::npos) << "the header file, a refused name left out";
  EXPECT_NE(curl_script("http://h", std::nullopt, {}, Json::object(), 60).find("--max-time 60 "), std::string::npos);
  // Before the handshake has agreed on a version, none is sent.
  std::string first = curl_script("http://h", std::nullopt, {}, Json::object(), 60, "");
  EXPECT_NE(first.find(sandbox_channel::encode_base64("Content-Type: application/json\nAccept: application/json, "
                                                      "text/event-stream\n")),
            std::string::npos);
  // A stop can end the script's process group through the file it names.
  std::string stoppable = curl_script("http://h", std::nullopt, {}, Json::object(), 60, "", "/tmp/k.pid");
  // $$ is the shell's own process id. It must be written first, before curl can start to wait, or
  // a stop during the request would find no id.
  EXPECT_TRUE(stoppable.starts_with("echo $$ > '/tmp/k.pid'\n")) << stoppable;
  // The files are removed before the final exit, and the saved $rc is passed on so that the script
  // ends with that code and not with the result of rm.
  EXPECT_NE(stoppable.find("rm -f \"$b\" \"$h\" \"$o\" \"$q\" '/tmp/k.pid'; exit $rc"), std::string::npos);
  EXPECT_EQ(header_line("Bad Name", "x"), std::nullopt);
  EXPECT_EQ(header_line("", "x"), std::nullopt);
}

TEST(Curl, OutputParsing) {
  // The expected layout is a status line, header lines, the @@BODY marker and then the raw body.
  // The session header is found here in lower case and below in mixed case, and the content type
  // comes back in lower case so callers can compare it directly.
  auto a = parse_curl_output("@@CODE 200\nContent-Type: Text/Event-Stream; charset=utf-8\nmcp-session-id: abc\n@@BODY\ndata: x\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->content_type, "text/event-stream; charset=utf-8");
  EXPECT_EQ(a->session_id, "abc");
  EXPECT_EQ(a->body, "data: x\n");
  // A leading plus is accepted, a session header with an empty value counts as no session, and a
  // marker with no line break after it gives an empty body.
  auto odd = parse_curl_output("@@CODE +404\nMcp-Session-Id: \n@@BODY");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 404);
  EXPECT_EQ(odd->session_id, std::nullopt);
  EXPECT_EQ(odd->body, "");
  // A status that can't be used is reported as 0 and is not a parse error, which is why the result
  // is read without a check. 70000 is a plain number but out of range; "2x" must not be taken as
  // 2.
  for (std::string code : {"", "+", "70000", "2x"}) EXPECT_EQ(parse_curl_output("@@CODE " + code + "\n@@BODY\n")->status, 0);
  // Without the @@BODY marker the output is incomplete, so even a status of 200 counts as no
  // answer.
  EXPECT_EQ(parse_curl_output("@@CODE 200\n").error(), "no answer from the server");
}

TEST(Render, Items) {
  EXPECT_EQ(render_result(Json::parse(R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})")).text, "a\nb");
  auto err = render_result(Json::parse(R"({"content":[{"type":"text","text":"x"}],"isError":true})"));
  EXPECT_EQ(err.text, "x");
  EXPECT_FALSE(err.success);
  // The string "true" is not the boolean, so the result still counts as a success.
  EXPECT_TRUE(render_result(Json::parse(R"({"content":[],"isError":"true"})")).success);
  // Structured content stands in when the content list is empty. Its keys come out sorted because
  // the JSON object type keeps them in order.
  EXPECT_EQ(render_result(Json::parse(R"({"content":[],"structuredContent":{"b":1,"a":2}})")).text, R"({"a":2,"b":1})");
  EXPECT_EQ(render_result(Json::parse(R"({"content":[]})")).text, "");
  // Malformed items are kept, not dropped. A text item without text gives an empty first line, an
  // unknown type or a bare string is shown as its JSON, and an image without a type leaves the
  // space in "[image ]".
  EXPECT_EQ(render_result(Json::parse(R"({"content":[{"type":"text"},{"type":7},"s",{"type":"image"}]})")).text,
            "\n{\"type\":7}\n\"s\"\n[image ]");
}

TEST(ToolTexts, LineSignatureDetail) {
  // The double space and the line break in the description show how each text treats white space,
  // and the four properties cover a required one, a plain type, an enum without a type and a list
  // of types.
  McpTool search{"search", "Search issues.  Fast and\nthorough!",
                 Json::parse(R"({"properties":{"query":{"type":"string"},"limit":{"type":"integer"},)"
                             R"("mode":{"enum":["a"]},"x":{"type":["a","b"]}},"required":["query"]})"),
                 true};
  EXPECT_EQ(tool_line(search), "search — Search issues.");
  // Parameters follow the sorted key order of the schema, not the order written above: limit,
  // mode, query, x. The star marks a required one, and a list of types is shown as "any". Unlike
  // the one-line text, the signature keeps both sentences, with white space collapsed.
  EXPECT_EQ(tool_signature(search), "search(limit: integer, mode: enum, query*: string, x: any) — Search issues. Fast and thorough!");
  std::string detail = tool_detail("gh", search);
  EXPECT_TRUE(detail.starts_with("gh.search(limit: integer, mode: enum, query*: string, x: any) — Search issues. Fast and "
                                 "thorough! (read-only)\nparameters (JSON schema):\n{\n  \"properties\": {"))
      << detail;
  // With no schema the parentheses stay empty, and with no description the dash goes as well.
  McpTool bare{"bare", "", nullptr, false};
  EXPECT_EQ(tool_line(bare), "bare");
  EXPECT_EQ(tool_signature(bare), "bare()");
  McpTool long_one{"l", std::string(200, 'w'), nullptr, false};
  // The description is cut at 90 characters, with nothing added to show the cut.
  EXPECT_EQ(tool_line(long_one), "l — " + std::string(90, 'w'));
  McpTool big{"big", "", Json{{"description", std::string(7000, 'd')}}, false};
  EXPECT_NE(tool_detail("s", big).find("characters cut"), std::string::npos);
}

TEST(Connect, RefusesOtherSchemes) {
  // The scheme is refused before any connection is tried, so the handle can do without a sandbox.
  auto handle = std::make_shared<McpHandle>(McpServer{"f", {}, "ftp://host/x", "VELK", {}, {}}, "/w", nullptr);
  EXPECT_EQ(connect_server(handle).error(), "not an http(s) address: ftp://host/x");
}

// A Streamable HTTP server on the host's loopback, for the system's own servers.
class HostServer {
 public:
  // The port is bound before the thread starts, so it is known at once, and the constructor
  // returns only when the server is running. A test can connect straight away without racing the
  // listener.
  HostServer() {
    server_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      ++posts;
      // Status and body both matter here: the client joins them into the "HTTP 403: no key" that
      // the test expects.
      if (req.get_header_value("X-Key") != "k") {
        res.status = 403;
        res.set_content("no key", "text/plain");
        return;
      }
      Json m = Json::parse(req.body);
      std::string method = m.value("method", "");
      // The handshake is left out because the client can't know the session id until this server
      // has answered it.
      if (method != "initialize") seen_session = req.get_header_value("Mcp-Session-Id");
      // A message without an id is a notification. It gets an empty 202, as there is no request to
      // answer.
      if (!m.contains("id")) {
        res.status = 202;
        return;
      }
      Json result;
      if (method == "initialize") {
        res.set_header("Mcp-Session-Id", "h-1");
        result = Json{{"protocolVersion", "2025-03-26"}};
      } else if (method == "tools/list") {
        result = Json{{"tools", {{{"name", "hello"}, {"description", "Says hello."}}}}};
      } else if (method == "tools/call") {
        Json answer{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"content", {{{"type", "text"}, {"text", "hello from the host"}}}}}}};
        // A message without an id is sent ahead of the real answer, so the client has to go on
        // reading the stream until it meets the answer with its own id.
        res.set_content("data: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\ndata: " + answer.dump() + "\n\n", "text/event-stream");
        return;
      }
      res.set_content(Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump(), "application/json");
    });
    // Turns off the delay that would hold back small packets, so short replies leave at once.
    server_.set_tcp_nodelay(true);
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~HostServer() {
    // Stopping makes listen_after_bind return. Joining first would wait forever, and destroying a
    // thread that was not joined would end the program.
    server_.stop();
    thread_.join();
  }
  int port = 0;
  std::atomic<int> posts{0};
  std::string seen_session;

 private:
  httplib::Server server_;
  std::thread thread_;
};

TEST(HostWay, SystemServersAreReachedFromTheHost) {
  HostServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/mcp";
  // No sandbox is given, so a successful call shows that the request went out from the host.
  auto handle = std::make_shared<McpHandle>(McpServer{"own", {}, url, "VELK", {}, {{"X-Key", "k"}}}, "/home/velk/workspace", nullptr);
  start_server(handle);
  ASSERT_EQ(server_status(*handle), (std::pair<std::string, std::string>{"ready", ""}));
  ASSERT_EQ(server_tools(*handle).size(), 1u);
  auto called = call_tool(handle, "hello", Json::object());
  ASSERT_TRUE(called) << called.error();
  EXPECT_EQ(called->text, "hello from the host");
  EXPECT_EQ(server.seen_session, "h-1");
  // Three requests used ids 1 to 3, which leaves 4 as the next. The notification sent after the
  // handshake takes no id.
  EXPECT_EQ(handle->next_id.load(), 4u) << "initialize, tools/list, tools/call";

  // The same server without the X-Key header, so that the handshake itself is refused.
  auto refused = std::make_shared<McpHandle>(McpServer{"own", {}, url, "VELK", {}, {}}, "/w", nullptr);
  start_server(refused);
  EXPECT_EQ(server_status(*refused), (std::pair<std::string, std::string>{"error", "HTTP 403: no key"}));
  // Known to be down: the call answers at once with why, and tries nothing before its pause.
  auto none = call_tool(refused, "hello", Json::object());
  EXPECT_EQ(none.error(), "own: not connected: HTTP 403: no key");
  // Still one after the call above, which shows that the call did not try to connect again.
  EXPECT_EQ(refused->failed_starts, 1u);
}

// A Streamable HTTP server on loopback that speaks the newer parts of the protocol: it answers
// the handshake with a chosen version, forgets sessions on request (404 afterwards), holds the
// "wait" tool until the client cancels it, and announces a changed tool list in an event stream.
class ProtocolServer {
 public:
  explicit ProtocolServer(std::optional<std::string> version) : version_(std::move(version)) {
    server_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      Json m = Json::parse(req.body);
      const std::string method = m.value("method", "");
      const std::string sid = req.get_header_value("Mcp-Session-Id");
      // Held for the whole handler, so requests are dealt with one at a time. The "wait" tool is
      // the exception, as its wait gives the lock up.
      std::unique_lock lock(mutex_);
      // Recorded before the session check, so requests answered with 404 are listed too.
      versions_seen.push_back(method + "=" + req.get_header_value("MCP-Protocol-Version"));
      // The handshake must stay open to clients without a session, since it is the way to get one.
      // The 404 is what makes the client start a new handshake.
      if (method != "initialize" && !sessions_.contains(sid)) {
        res.status = 404;
        res.set_content("unknown session", "text/plain");
        return;
      }
      // This has to come before the check for an id: a cancellation is a notification, and would
      // otherwise get its 202 without being recorded.
      if (method == "notifications/cancelled") {
        cancelled.push_back(m["params"]["requestId"].get<std::uint64_t>());
        reason = m["params"].value("reason", "");
        changed_.notify_all();
        res.status = 202;
        return;
      }
      if (!m.contains("id")) {
        res.status = 202;
        return;
      }
      Json result;
      std::string before;  // an event sent ahead of the answer
      if (method == "initialize") {
        ++initialized;
        // Numbered by handshake, p-1 and then p-2, so an id from before a "forget" never becomes
        // valid again.
        std::string id = "p-" + std::to_string(initialized);
        sessions_.insert(id);
        res.set_header("Mcp-Session-Id", id);
        result = Json{{"capabilities", Json::object()}};
        // With no version set, the field is left out altogether, which is the case of a server
        // that names no version.
        if (version_) result["protocolVersion"] = *version_ == "<echo>" ? m["params"]["protocolVersion"] : Json(*version_);
      } else if (method == "tools/list") {
        Json tools = Json::array({Json{{"name", "wait"}}, Json{{"name", "forget"}}, Json{{"name", "grow"}}});
        if (grown_) tools.push_back(Json{{"name", "grown"}});
        result = Json{{"tools", tools}};
      } else if (method == "tools/call") {
        const std::string tool = m["params"]["name"];
        if (tool == "wait") {
          const std::uint64_t id = m["id"];
          // The lock is released while waiting, so the cancellation can be handled on another
          // thread. The condition searches the whole list for this request's id, so a cancellation
          // that came first is not missed and one for another request doesn't count. The limit of
          // 20 seconds keeps a lost cancellation from hanging the test.
          changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(cancelled.begin(), cancelled.end(), id) != cancelled.end();
          });
        } else if (tool == "forget") {
          // The session was checked before this point, so the "forget" call itself still succeeds;
          // the next request is the first to get a 404.
          sessions_.clear();
        } else if (tool == "grow") {
          grown_ = true;
          // The announcement travels in the same event stream as the tool's answer and ahead of
          // it, so the client sees both while reading one reply.
          before = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n";
        }
        result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", tool + " done"}}})}};
      }
      Json answer{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}};
      res.set_content(before + "data: " + answer.dump() + "\n\n", "text/event-stream");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ProtocolServer() {
    {
      std::lock_guard lock(mutex_);
      cancelled.push_back(0);  // frees a "wait" still held
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
  // Reads the server's records while its threads may be changing them. The result is returned by
  // value, so a list is copied before the lock is released. The function passed in must not call
  // locked() again, since the mutex is not recursive.
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mutex_);
    return f();
  }

  int port = 0;
  int initialized = 0;
  std::vector<std::string> versions_seen;  // "method=MCP-Protocol-Version header"
  std::vector<std::uint64_t> cancelled;
  // Holds the reason of the latest cancellation, so a test has to wait for that request's id
  // before reading it.
  std::string reason;

 private:
  // Empty means that the handshake answer names no version.
  std::optional<std::string> version_;
  std::set<std::string> sessions_;
  // Never set back, so every later tool list includes "grown".
  bool grown_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  httplib::Server server_;
  std::thread thread_;
};

HandlePtr host_handle(const ProtocolServer& server) {
  return std::make_shared<McpHandle>(McpServer{"p", {}, server.url(), "VELK", {}, {}}, "/home/velk/workspace", nullptr);
}

TEST(Negotiation, TheSessionKeepsTheVersionTheServerAnsweredOrEnds) {
  struct Case {
    std::optional<std::string> answered;  // "<echo>": the version the client offered
    std::string state;
    std::string version_or_error;
  };
  // The echo case also pins what the client offers: 2025-06-18 comes back as the agreed version.
  // Two older versions are accepted; an unknown or missing one ends the connection with an error.
  const Case cases[] = {
      {"<echo>", "ready", "2025-06-18"},
      {"2025-03-26", "ready", "2025-03-26"},
      {"2024-11-05", "ready", "2024-11-05"},
      {"2099-01-01", "error",
       "the server speaks MCP version 2099-01-01, which this client does not speak (2025-06-18, 2025-03-26, 2024-11-05)"},
      {std::nullopt, "error", "the server's answer to initialize names no protocol version"},
  };
  for (const Case& c : cases) {
    ProtocolServer server(c.answered);
    auto handle = host_handle(server);
    start_server(handle);
    auto [state, error] = server_status(*handle);
    EXPECT_EQ(state, c.state) << c.version_or_error << ": " << error;
    if (c.state == "error") {
      EXPECT_EQ(error, c.version_or_error);
      std::shared_lock lock(handle->session_lock);
      EXPECT_FALSE(handle->session) << "the connection is ended";
      continue;
    }
    std::shared_ptr<McpSession> session;
    {
      std::shared_lock lock(handle->session_lock);
      // The pointer is copied under the lock and used after it is released. The copy keeps the
      // session alive even if the handle drops it meanwhile.
      session = handle->session;
    }
    ASSERT_TRUE(session);
    EXPECT_EQ(session_version(*session), c.version_or_error);
    // The handshake offers the newest version; every message after it names the agreed one.
    auto seen = server.locked([&] { return server.versions_seen; });
    // Stops the test before the indexing below could run past the end of the list.
    ASSERT_GE(seen.size(), 3u);
    // Nothing after the equals sign means that the header was not sent: no version is agreed at
    // this point.
    EXPECT_EQ(seen[0], "initialize=");
    EXPECT_EQ(seen[1], "notifications/initialized=" + c.version_or_error);
    EXPECT_EQ(seen[2], "tools/list=" + c.version_or_error);
  }
}

TEST(Cancellation, AStopAndATimeOutTellTheServerWhichRequestWasGivenUp) {
  ProtocolServer server("2025-06-18");
  auto handle = host_handle(server);
  start_server(handle);
  ASSERT_EQ(server_status(*handle).first, "ready") << server_status(*handle).second;

  // The next free id is the one the following call will take, because nothing else is using this
  // handle. It is read now so that the cancellation can be matched to that request.
  const std::uint64_t waited = handle->next_id.load();
  auto stopped = testing::call_and_stop(handle, "wait", Json::object(), [&] {
    // True once tools/call has reached the server; until then the last entry is that of
    // tools/list. A stop made after that hits a request the server is really holding.
    return server.locked([&] { return server.versions_seen.back() == "tools/call=2025-06-18"; });
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kStoppedText);
  // The cancellation can reach the server after the call has already returned to the test, so this
  // polls for it: 2000 rounds of 5 ms, about 10 seconds at most.
  auto reached = [&](std::uint64_t id) {
    for (int i = 0; i < 2000; ++i) {
      if (server.locked([&] { return std::count(server.cancelled.begin(), server.cancelled.end(), id) > 0; })) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  EXPECT_TRUE(reached(waited)) << "the server learns which request was given up";
  EXPECT_EQ(server.locked([&] { return server.reason; }), "The user stopped the task.");

  Options quick;
  quick.call = 1s;
  // These options apply beyond this handle, so the defaults are put back right after the call; the
  // short limit would otherwise affect later calls.
  set_options(quick);
  const std::uint64_t timed = handle->next_id.load();
  EXPECT_FALSE(call_tool(handle, "wait", Json::object())) << "the HTTP client's own time-out text";
  set_options({});
  EXPECT_TRUE(reached(timed));
  EXPECT_EQ(server.locked([&] { return server.reason; }), "no answer to tools/call within 1 s");

  // A stop before the call is sent sends nothing at all.
  std::stop_source early;
  // The token is already stopped when the call begins. Comparing the count of requests before and
  // after shows that neither the call nor a cancellation went out.
  early.request_stop();
  const auto sent = server.locked([&] { return server.versions_seen.size(); });
  EXPECT_EQ(call_tool(handle, "wait", Json::object(), early.get_token()).error(), kStoppedText);
  EXPECT_EQ(server.locked([&] { return server.versions_seen.size(); }), sent);
}

TEST(Sessions, AForgottenSessionIsInitialisedAgainAndAChangedToolListIsReadAgain) {
  ProtocolServer server("2025-06-18");
  auto handle = host_handle(server);
  start_server(handle);
  ASSERT_EQ(server_status(*handle).first, "ready") << server_status(*handle).second;
  ASSERT_TRUE(call_tool(handle, "forget", Json::object()));
  // The server no longer knows the session, so this call first meets a 404. It still succeeds,
  // which means that the client made a new handshake and sent the call again.
  auto again = call_tool(handle, "grow", Json::object());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->text, "grow done");
  EXPECT_EQ(server.locked([&] { return server.initialized; }), 2) << "one new handshake after the 404";
  std::vector<std::string> names;
  // Read with no waiting loop, so the new list has to be in place by the time server_tools
  // returns.
  for (const auto& t : server_tools(*handle)) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"wait", "forget", "grow", "grown"})) << "the announced list was read again";
}

// A stand-in for a sandbox whose programs are a scripted MCP server on pipes: it answers the
// handshake and the tool list, and on a tool call its standard output ends first and its last
// words reach the error output a moment later, as when a child of the server still holds it.
class LateWordsSandbox final : public Sandbox {
 public:
  ~LateWordsSandbox() override {
    // A server thread leaves serve when its input ends or after a tool call. The client must have
    // let go of its end of the input pipe by now, or the join would wait.
    for (auto& t : servers_) t.join();
  }
  ShellOutput run(std::string_view, std::uint32_t, const ScriptEnv&) override { return ShellOutput{"", "", 1, 0}; }
  std::expected<void, std::string> write_file(std::string_view, std::string_view) override { return {}; }
  std::expected<std::string, FileReadError> read_file(std::string_view, std::uint64_t) override {
    return std::unexpected(FileReadError{FileReadError::Kind::other, "none"});
  }
  std::expected<std::unique_ptr<SandboxProcess>, std::string> spawn(const std::vector<std::string>&) override {
    // Index 0 of a pipe is the reading end and 1 the writing end. The server thread gets in[0],
    // out[1] and err[1], and the process object gets the opposite three.
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return std::unexpected(std::string("pipe"));
    servers_.emplace_back([in = in[0], out = out[1], err = err[1]] { serve(in, out, err); });
    return std::make_unique<SandboxProcess>(in[1], out[0], err[0], [] {});
  }

 private:
  static void write_line(int fd, const std::string& line) {
    std::string data = line + "\n";
    (void)!::write(fd, data.data(), data.size());
  }
  static void serve(int in, int out, int err) {
    std::string buffer;
    char chunk[4096];
    // Ends on 0, when the client closed the pipe, and on a read error.
    for (ssize_t n; (n = ::read(in, chunk, sizeof chunk)) > 0;) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      // One read may bring part of a line or several lines. Complete ones are taken off the front,
      // and the rest stays in the buffer for the next read.
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        // Parsing without exceptions gives a discarded value for bad input. That is not an object,
        // so the check below skips the line and does not end the thread.
        Json m = Json::parse(buffer.substr(0, nl), nullptr, false);
        buffer.erase(0, nl + 1);
        if (!m.is_object() || !m.contains("id")) continue;
        const std::string method = m.value("method", "");
        Json result = Json::object();
        if (method == "initialize") {
          result = {{"protocolVersion", "2025-03-26"}, {"capabilities", {{"tools", Json::object()}}},
                    {"serverInfo", {{"name", "late"}, {"version", "1"}}}};
        } else if (method == "tools/list") {
          result = {{"tools", Json::array({{{"name", "crash"}, {"inputSchema", {{"type", "object"}}}}})}};
        } else if (method == "tools/call") {
          ::close(out);
          // Leaves a clear gap between the end of standard output and the last words. A client
          // that reported the end as soon as output closed would do so without them.
          std::this_thread::sleep_for(300ms);
          write_line(err, "crashing late on purpose");
          ::close(err);
          ::close(in);
          // All three descriptors are closed by now, so leaving here keeps the closing calls after
          // the loop from running on them a second time.
          return;
        }
        write_line(out, json::dump(Json{{"id", m["id"]}, {"jsonrpc", "2.0"}, {"result", result}}));
      }
    }
    ::close(out);
    ::close(err);
    ::close(in);
  }
  // One thread for each spawn, so a server that is started again adds another.
  std::vector<std::thread> servers_;
};

// The server's last words are read to the end of its error output before it is reported ended,
// even when its standard output ended first.
TEST(LocalServers, AnEndedServersLastWordsAreReadToTheirEnd) {
  auto sandbox = std::make_shared<LateWordsSandbox>();
  McpServer entry{"late", {"late-server"}, "", ".mcp.json", {}, {}};
  auto handle = std::make_shared<McpHandle>(entry, "/home/velk/code/p", sandbox);
  start_server(handle);
  ASSERT_EQ(server_status(*handle).first, "ready") << server_status(*handle).second;
  auto crashed = call_tool(handle, "crash", Json::object());
  ASSERT_FALSE(crashed);
  // The text after the colon is the line written 300 ms after the output closed, so it proves that
  // the error output was read to its end.
  EXPECT_EQ(crashed.error(), "the server ended: crashing late on purpose");
  stop_server(handle);
}

class SandboxServers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    box_.emplace(false);
    sandbox_ = program_sandbox(sandbox::new_sandbox_handle());
    std::ifstream in(std::string(VELK_TESTDATA) + "/mcp_test_server.py");
    std::stringstream text;
    text << in.rdbuf();
    // The script is copied from the host's test data because the sandboxed Python opens it by its
    // path inside the sandbox.
    ASSERT_TRUE(sandbox_->write_file("/home/velk/mcp_test_server.py", text.str()));
  }
  // A failed ASSERT leaves a test early, possibly while a short call limit is set. Resetting here
  // keeps that limit from reaching the next test.
  void TearDown() override { set_options({}); }
  // Optional so that it is created only after the check for bubblewrap. It is declared before
  // sandbox_, so it is destroyed after it.
  std::optional<sandbox_channel::testing::TestSandbox> box_;
  std::shared_ptr<Sandbox> sandbox_;
};

TEST_F(SandboxServers, StdioServerListedCalledAndStopped) {
  // PAGES makes the tool list span several pages, MY-VAR can't be a shell variable name because of
  // its dash and is dropped, and the apostrophe in SECRET shows that values survive quoting.
  McpServer entry{"local", {"python3", "/home/velk/mcp_test_server.py"}, "", ".mcp.json",
                  {{"PAGES", "3"}, {"MY-VAR", "dropped"}, {"SECRET", "it's here"}}, {}};
  // The folder doesn't exist and has a space in its name; the server has to start all the same.
  auto handle = std::make_shared<McpHandle>(entry, "/home/velk/code/missing folder", sandbox_);
  start_server(handle);
  ASSERT_EQ(server_status(*handle).first, "ready") << server_status(*handle).second;
  auto tools = server_tools(*handle);
  ASSERT_EQ(tools.size(), 13u) << "three pages";
  EXPECT_EQ(tools[0].name, "echo");
  EXPECT_TRUE(tools[0].read_only);
  EXPECT_EQ(tools.back().name, "page2");
  // The handshake took id 1 and the three pages of the tool list took 2, 3 and 4.
  EXPECT_EQ(handle->next_id.load(), 5u);

  auto echo = call_tool(handle, "echo", Json{{"text", "hi"}});
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->text, "hi\ndone");
  auto failed = call_tool(handle, "fail", Json::object());
  // A tool that reports its own failure still gives a result, with success false. The "boom" call
  // below instead comes back as an error with no result.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->text, "it failed");
  EXPECT_EQ(call_tool(handle, "boom", Json::object()).error(), "boom went the tool");
  EXPECT_EQ(call_tool(handle, "docs", Json::object())->text,
            "# A\n[resource file:///b.bin]\n[resource file:///c]\n[image image/png]\n{\"data\":\"x\",\"type\":\"audio\"}");
  // The server asked for the roots after the handshake: the handle's folder came back.
  EXPECT_EQ(call_tool(handle, "roots", Json::object())->text,
            R"([{"name": "project", "uri": "file:///home/velk/code/missing folder"}])");
  EXPECT_EQ(call_tool(handle, "env", Json{{"name", "SECRET"}})->text, "it's here");
  EXPECT_EQ(call_tool(handle, "env", Json{{"name", "MY-VAR"}})->text, "<unset>");

  Options quick;
  quick.call = 1s;
  set_options(quick);
  auto slow = call_tool(handle, "slow", Json::object());
  EXPECT_EQ(slow.error(), "no answer to tools/call within 1 s");
  // The window is sent the same failure by key, to say in the user's language.
  EXPECT_EQ(error_said(slow.error()), (Json{{"key", "mcp_no_answer"}, {"args", {"tools/call", "1"}}}));
  set_options({});

  // A server that ends while a call waits: started again once, then the second end is the answer.
  auto crashed = call_tool(handle, "crash", Json::object());
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error(), "the server ended: crashing on purpose");
  // The end of the server during a call doesn't mark the connection as failed, which lets the next
  // call start it again.
  EXPECT_EQ(server_status(*handle).first, "ready");
  ASSERT_TRUE(call_tool(handle, "echo", Json{{"text", "again"}})) << "a later call starts it once more";

  {
    std::shared_lock lock(handle->session_lock);
    ASSERT_TRUE(handle->session);
  }
  // One entry in spite of the restarts above, so the ended servers left nothing behind. After the
  // stop the folder is empty.
  EXPECT_EQ(sandbox_->run("ls /home/velk/.velk-code/mcp | wc -l", 10).out, "1\n");
  stop_server(handle);
  EXPECT_EQ(sandbox_->run("ls /home/velk/.velk-code/mcp | wc -l", 10).out, "0\n");
  // The process may take a moment to go, so the check is repeated 100 times at 0.1 second
  // intervals, about 10 seconds, well inside the 30 allowed for the command.
  EXPECT_EQ(sandbox_->run("for i in $(seq 1 100); do pgrep -f mcp_test_server.py >/dev/null || { echo gone; exit 0; }; "
                          "sleep 0.1; done; echo running",
                          30)
                .out,
            "gone\n");
}

TEST_F(SandboxServers, StdioServerHearsCancellationsAndAnnouncesNewTools) {
  McpServer entry{"local", {"python3", "/home/velk/mcp_test_server.py"}, "", ".mcp.json", {}, {}};
  auto handle = std::make_shared<McpHandle>(entry, "/home/velk/code/p", sandbox_);
  start_server(handle);
  ASSERT_EQ(server_status(*handle).first, "ready") << server_status(*handle).second;

  const std::uint64_t stopped_id = handle->next_id.load();
  // The host's view of /home/velk/mcp-waiting in the sandbox. Its appearance is the sign that the
  // server has begun the "wait" call, so the stop comes neither too early nor on a guess.
  const fs::path mark = box_->dir() / "sandbox" / "home" / "velk" / "mcp-waiting";
  auto stopped = testing::call_and_stop(handle, "wait", Json::object(), [&] { return fs::exists(mark); });
  EXPECT_EQ(stopped.error(), kStoppedText);
  Options quick;
  quick.call = 1s;
  set_options(quick);
  const std::uint64_t timed_id = handle->next_id.load();
  EXPECT_EQ(call_tool(handle, "wait", Json::object()).error(), "no answer to tools/call within 1 s");
  set_options({});
  auto cancelled = call_tool(handle, "cancelled", Json::object());
  ASSERT_TRUE(cancelled) << cancelled.error();
  // The server lists the ids it was told to give up, in order: first the stopped call, then the
  // timed-out one. No polling is needed, as the cancellations went down the same input ahead of
  // this question.
  EXPECT_EQ(cancelled->text, fmt::format("[{}, {}]", stopped_id, timed_id));

  auto grew = call_tool(handle, "grow", Json::object());
  ASSERT_TRUE(grew) << grew.error();
  bool listed = false;
  // The announcement and the new list come in apart from the tool's answer, so the list is polled
  // for up to about 10 seconds.
  for (int i = 0; i < 2000 && !listed; ++i) {
    for (const auto& t : server_tools(*handle)) listed = listed || t.name == "grown";
    if (!listed) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(listed) << "the announced change was read";
  stop_server(handle);
}

TEST_F(SandboxServers, HttpServerInTheSandboxThroughCurl) {
  // A port of its own: other runs may share the machine's network.
  const std::string port = std::to_string(20000 + std::random_device{}() % 30000);
  const std::string other = std::to_string(std::stoi(port) + 1);
  // The client only connects to this server and doesn't start it, so the test has to wait for it
  // here and kill it at the end.
  auto server = sandbox_->spawn({"python3", "/home/velk/mcp_test_server.py", "http", port});
  ASSERT_TRUE(server) << server.error();
  // Without a fail option curl exits with 0 on any HTTP answer, even an error status. The loop
  // therefore waits for the port to answer, not for a particular page.
  ASSERT_EQ(sandbox_->run("for i in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:" + port + "/ && exit 0; sleep 0.1; "
                          "done; exit 1",
                          30)
                .code,
            0);
  McpServer entry{"web", {}, "http://127.0.0.1:" + port + "/mcp", ".mcp.json", {}, {{"Authorization", "Bearer secret"}}};
  auto handle = std::make_shared<McpHandle>(entry, "/home/velk/code/p", sandbox_);
  start_server(handle);
  ASSERT_EQ(server_status(*handle).first, "ready") << server_status(*handle).second;
  EXPECT_EQ(server_tools(*handle).size(), 11u);
  auto echo = call_tool(handle, "echo", Json{{"text", "over http"}});
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->text, "over http\ndone");
  EXPECT_EQ(call_tool(handle, "boom", Json::object()).error(), "boom went the tool");

  McpServer no_token = entry;
  // Only the token is missing, so the 401 can't come from a wrong address.
  no_token.headers.clear();
  auto refused = std::make_shared<McpHandle>(no_token, "/home/velk/code/p", sandbox_);
  start_server(refused);
  EXPECT_EQ(server_status(*refused), (std::pair<std::string, std::string>{"error", "HTTP 401: missing token"}));

  McpServer nobody = entry;
  nobody.url = "http://127.0.0.1:" + other + "/mcp";
  auto gone = std::make_shared<McpHandle>(nobody, "/home/velk/code/p", sandbox_);
  start_server(gone);
  auto [state, error] = server_status(*gone);
  EXPECT_EQ(state, "error");
  // 7 is curl's exit code for a failed connection. Only the start is compared, because the rest of
  // the message is curl's own wording.
  EXPECT_TRUE(error.starts_with("http://127.0.0.1:" + other + "/mcp could not be reached: curl: (7)")) << error;
  (*server)->kill();
}

TEST(McpErrorSaid, OurOwnFailuresGoByKeyAndAServersWordsStayAsTheyAre) {
  struct Case {
    std::string_view error;
    Json said;
  };
  // The match is strict: the limit must be digits, so "sixty" gives null, and so does a text that
  // stops before "within". Null means that the words came from elsewhere and are to be shown
  // unchanged. The seconds are passed on as text, "60" and not 60.
  const Case cases[] = {
      {"no answer to initialize within 60 s", Json{{"key", "mcp_no_answer"}, {"args", {"initialize", "60"}}}},
      {"no answer to tools/call within 1 s", Json{{"key", "mcp_no_answer"}, {"args", {"tools/call", "1"}}}},
      {"the server ended", Json{{"key", "mcp_server_ended"}, {"args", Json::array()}}},
      {"the server ended: Traceback …", Json{{"key", "mcp_server_ended_with"}, {"args", {"Traceback …"}}}},
      {kStoppedText, Json{{"key", "mcp_stopped"}, {"args", Json::array()}}},
      {"no answer to initialize within sixty s", nullptr},
      {"no answer to x", nullptr},
      {"database is locked", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(error_said(c.error), c.said) << c.error;
}

}  // namespace
}  // namespace velk::code::mcp
