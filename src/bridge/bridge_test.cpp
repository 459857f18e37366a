// Process-level tests: the bridge in its own test host process, spoken to over HTTP on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "appconfig/assets.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "testkit/raw_connection.hpp"

// Starts a host program as a child process for each test and checks its bridge from outside, over
// loopback, so that a crash, a hang or a wrong exit status shows as well as a wrong answer. The
// fixture's setup runs in a fixed order: pipes, spawn, then one line read from the child's output,
// which gives the port and token that the requests use. The child's input carries text commands
// and its output carries their replies, a line each; closing the input asks the host to end.
// Requests go through an HTTP client where it can express them, and through raw sockets where the
// exact bytes or an unfinished request matter.
extern char** environ;

namespace velk::bridge {
namespace {

using Json = nlohmann::ordered_json;
// An upper bound and not a delay: the waits that use it return as soon as their condition holds,
// so raising it only slows down failing runs.
constexpr auto kWait = std::chrono::seconds(20);

// Owns one child process, the two pipe ends that lead to it and a temporary home folder.
// GoogleTest builds a new fixture object for each test, so no test sees a host that another one
// has used or stopped.
class Host : public ::testing::Test {
 protected:
  // Entries have the form NAME=value. The override takes effect because SetUp runs after the
  // object is fully built; a call from the base constructor would reach only this empty version.
  virtual std::vector<std::string> extra_env() const { return {}; }
  void SetUp() override {
    // The process id keeps parallel runs of the test program apart, and the test's name keeps the
    // tests of one run apart.
    home_ = std::filesystem::temp_directory_path() / ("velk-bridge-test-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    // Seen from the child: `in` becomes its standard input and `out` its standard output. Index 0
    // is the read end of a pipe and index 1 the write end.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the parent's ends. If it held the write end of its own input, that
    // input would never reach its end when TearDown closes stdin_, and the host would not stop.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      // The inherited HOME is left out so that the list holds only the one added below; with two
      // entries, which one counts would depend on who reads them.
      if (std::string_view(*e).starts_with("HOME=")) continue;
      env_store.emplace_back(*e);
    }
    env_store.push_back("HOME=" + home_.string());
    env_store.push_back("VELK_TEST_OPENER=true");
    // Several time limits in the tests hang on these 4 seconds: answers that must not wait for a
    // body are due within 3 seconds, below it, and the wait for slow peers to be cut off is 9
    // seconds, above it.
    env_store.push_back("VELK_BRIDGE_ARRIVAL_MS=4000");
    for (const std::string& e : extra_env()) env_store.push_back(e);
    // These pointers lead into the strings of env_store, so they are taken only after its last
    // push_back: growth could move the strings and leave the pointers dangling. The null pointer
    // marks the end of the list for posix_spawn.
    std::vector<char*> env;
    for (auto& s : env_store) env.push_back(s.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VELK_BRIDGE_TESTHOST), nullptr};
    // posix_spawn returns the error number itself and does not report through errno, so 0 is the
    // only success.
    ASSERT_EQ(posix_spawn(&pid_, VELK_BRIDGE_TESTHOST, &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. While it held out[1], a read from stdout_ would not see
    // the end of the output after the host had died.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];

    std::string line = read_line();
    ASSERT_TRUE(line.starts_with("VELK_BRIDGE http://127.0.0.1:")) << line;
    // The prefix "VELK_BRIDGE " is 12 characters long, so what remains starts at "http".
    address_ = line.substr(12);
    auto port_start = std::string("http://127.0.0.1:").size();
    auto slash = address_.find('/', port_start);
    port_ = std::stoi(address_.substr(port_start, slash - port_start));
    // Everything after "token=" up to the end of the line is taken, so the token has to be the
    // last thing in the address. The length check catches anything appended to it.
    token_ = address_.substr(address_.find("token=") + 6);
    ASSERT_EQ(token_.size(), 64u);
  }

  // Also runs when SetUp or the test body has failed, which is why each resource is checked
  // against its -1 start value. A host that does not end within the limit is killed and then
  // reaped, so no child process is left behind.
  void TearDown() override {
    if (stdin_ >= 0) close(stdin_);  // the host ends when its input closes
    if (pid_ > 0 && !wait_exit(kWait)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Closed only after the wait, because wait_exit polls this descriptor and the host may still
    // write its last line to it.
    if (stdout_ >= 0) close(stdout_);
    std::error_code ec;
    // The overload with an error code does not throw, so leftovers in the folder do not fail the
    // test.
    std::filesystem::remove_all(home_, ec);
  }

  // One line of the host's standard output (waits with a time limit).
  std::string read_line() {
    // Reads one byte at a time so that nothing after the newline is taken away from the next call.
    // On a timeout, an error or the end of the output it returns what it has so far, so an empty
    // string can also mean that no answer came. The 20 seconds apply to each byte, not to the
    // whole line.
    std::string line;
    char c;
    while (true) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return line;
      if (read(stdout_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }

  // Returns true once the child has ended and been reaped, false if it still runs at the deadline.
  // The status is handed out raw, to be read with WIFEXITED and WEXITSTATUS.
  bool wait_exit(std::chrono::seconds limit, int* status_out = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // After reaping, the system may give the number to another process. The -1 keeps TearDown
        // from waiting for it or sending it a kill.
        pid_ = -1;
        if (status_out) *status_out = status;
        return true;
      }
      // The host exits within milliseconds of being asked; this polls its state, it does not wait for time to pass.
      pollfd p{stdout_, POLLIN, 0};
      // Pauses for up to 20 ms but returns at once when output or a hang-up is pending, so an
      // ending host is noticed early. Nothing is read here: a last line stays in the pipe for
      // read_line.
      poll(&p, 1, 20);
    }
    return false;
  }

  // The assertion leaves only this helper, not the test that called it; the failure is recorded
  // and the test goes on.
  void send_line(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // Each call makes a new client and with it a new connection. A test about one lasting connection
  // has to keep the returned object.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c;
  }

  httplib::Headers auth() const { return {{"X-Velk-Token", token_}}; }

  // A plain TCP connection to the host, for requests an HTTP client would not send.
  int connect_raw() const { return testkit::connect_loopback(port_); }
  static bool send_all(int fd, std::string_view data) { return testkit::send_all(fd, data); }

  // What the host sends back until it closes or `limit` passes without more bytes.
  static std::string read_until_quiet(int fd, std::chrono::milliseconds limit) {
    // The limit starts again with each piece received, so it bounds the silence between pieces and
    // not the total time.
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return out;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      // Ends early once the header block is complete and a closing brace has been seen anywhere in
      // the text. That may cut a longer body short, which is enough for a caller that reads only
      // the status line. An answer without a brace returns only when the host closes or the limit
      // passes.
      if (out.find("\r\n\r\n") != std::string::npos && out.find("}") != std::string::npos) return out;
    }
  }

  // Each header line in `extra` must bring its own CRLF; the last CRLF added here is then the
  // empty line that ends the head.
  std::string head(const std::string& path, const std::string& extra) const {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + extra + "\r\n";
  }


  // Empty headers stand for the valid token, so a request without any token cannot be sent through
  // here. The name goes into the path as given, which lets a test pass one that is already
  // percent-encoded.
  httplib::Result invoke(const std::string& name, const std::string& body, httplib::Headers headers = {}) {
    if (headers.empty()) headers = auth();
    return client().Post("/invoke/" + name, headers, body, "application/json");
  }

  std::filesystem::path home_;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string address_, token_;
  int port_ = 0;
};

// A payload that satisfies a command's argument list.
Json sample_payload(const core::CommandSpec& spec) {
  Json p = Json::object();
  for (const auto& a : spec.args) {
    std::string key(a.key);
    // Optional arguments are filled in too. There is no default branch, so an argument type not
    // listed here would leave its key out of the payload.
    switch (a.type) {
      case core::ArgType::string:
      case core::ArgType::opt_string: p[key] = "x"; break;
      case core::ArgType::boolean:
      case core::ArgType::opt_boolean: p[key] = false; break;
      case core::ArgType::int32:
      case core::ArgType::uint32:
      case core::ArgType::uint64:
      // 1 fits signed and unsigned integers of both widths, so these four types can share it.
      case core::ArgType::int64: p[key] = 1; break;
      case core::ArgType::opt_number: p[key] = 1.5; break;
      case core::ArgType::string_list: p[key] = Json::array({"x"}); break;
      case core::ArgType::json:
      case core::ArgType::opt_json:
      case core::ArgType::json_text:
      case core::ArgType::record:
      case core::ArgType::opt_record: p[key] = Json::object(); break;
      case core::ArgType::record_list:
      case core::ArgType::opt_record_list: p[key] = Json::array(); break;
    }
  }
  return p;
}

TEST_F(Host, BodiesAreCheckedBeforeTheyAreRead) {
  struct Case {
    std::string what, extra, body;
    std::string status;  // the answer's status line starts with this
  };
  const std::string token = "X-Velk-Token: " + token_ + "\r\n";
  // Where the body is empty although a length is announced, the host can only answer from the
  // head. The chunk size 11170 is hexadecimal: 65536 + 4096 + 256 + 112 = 70000, just over the
  // 65536 bytes allowed.
  const Case cases[] = {
      // A quarter gigabyte announced without the token: refused on the head alone.
      {"no token", "Content-Type: application/json\r\nContent-Length: 268435456\r\n", "", "HTTP/1.1 403"},
      {"no length", token + "Content-Type: application/json\r\n", "", "HTTP/1.1 411"},
      {"chunked", token + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 200"},
      // The command takes nothing: 64 KiB is all it may be sent, however the body comes.
      {"chunked past the command's limit", token + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
       "11170\r\n" + std::string(70'000, ' ') + "\r\n0\r\n\r\n", "HTTP/1.1 413"},
      {"length past the command's limit", token + "Content-Type: application/json\r\nContent-Length: 70000\r\n", "",
       "HTTP/1.1 413"},
      // Two ways to find the body's end: refused whole, never read one way and answered the other.
      {"length and chunked", token + "Content-Type: application/json\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "2\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"two lengths", token + "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 3\r\n", "{}",
       "HTTP/1.1 400"},
      {"unknown coding", token + "Content-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n", "",
       "HTTP/1.1 501"},
      {"chunked to a route without a body", token + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "HTTP/1.1 411"},
      {"too large", token + "Content-Type: application/json\r\nContent-Length: 268435456\r\n", "", "HTTP/1.1 413"},
      {"form", token + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 2\r\n", "{}",
       "HTTP/1.1 415"},
      {"text", token + "Content-Type: text/plain\r\nContent-Length: 2\r\n", "{}", "HTTP/1.1 415"},
      {"json in capitals", token + "Content-Type: Application/JSON; charset=UTF-8\r\nContent-Length: 2\r\n", "{}",
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    // The route is chosen by the case's text, so that case's name here and in the table must stay
    // the same; otherwise it would go to the command route.
    const std::string path = c.what == "chunked to a route without a body" ? "/elsewhere" : "/invoke/get_app_info";
    ASSERT_TRUE(send_all(fd, head(path, c.extra) + c.body)) << c.what;
    std::string answer = read_until_quiet(fd, std::chrono::seconds(5));
    // Well under the arrival limit, so a host that waited for the body would fail it even on a
    // busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
    EXPECT_TRUE(answer.starts_with(c.status)) << c.what << ": " << answer.substr(0, 80);
    ::close(fd);
  }
}

TEST_F(Host, DeepAndDuplicateBodiesAreRefusedAndTheHostStaysUp) {
  // About 200 KB of nested arrays. A parser that recursed without a limit could use up its stack
  // and take the whole process down, so the plain request at the end of the test matters as much
  // as the 400.
  const std::string deep = "{\"patch\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto res = invoke("set_settings", deep);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("recursion limit exceeded"), std::string::npos) << res->body;
  res = invoke("get_app_info", R"({"a":1,"a":2})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("duplicate field `a`"), std::string::npos) << res->body;
  res = invoke("get_app_info", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(Host, SlowPeersNeitherBlockOthersNorStayForever) {
  std::vector<int> slow;
  for (int i = 0; i < 50; ++i) {
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    // The head breaks off in the middle of a header name, so the host has no complete request to
    // answer on any of these 50 connections.
    ASSERT_TRUE(send_all(fd, "POST /invoke/get_app_info HTTP/1.1\r\nHo"));
    slow.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  auto res = invoke("get_app_info", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The host's arrival limit is 4 s here: every trickling peer is cut off soon after.
  for (int fd : slow) {
    ASSERT_TRUE(send_all(fd, "s"));
    char c;
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 9000), 1);
    // The host must close without sending anything: a received byte would give 1. Later peers may
    // already be cut off while the loop waits for the first, and writing to a closed connection
    // can turn its end into a reset, so both 0 and -1 count.
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
}

TEST_F(Host, KeptAliveConnectionsServeManyRequests) {
  // One client connection; every answer must come on it without waiting for a new one.
  auto c = client();
  // Without this the client library closes the connection after each request, and the loop would
  // test new connections instead.
  c.set_keep_alive(true);
  for (int i = 0; i < 20; ++i) {
    auto res = c.Post("/invoke/get_app_info", auth(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(Host, EveryCommandAnswers) {
  // Bodies that exist and fail by design on this machine.
  const std::map<std::string, std::string> expected_failures = {
      {"start_dictation", "dictation_unsupported"},
      {"open_notice_folder", "notice_not_found"},
      {"launch_uninstaller", "The uninstaller is only available in the installed version."}};
  // Counts the commands that answer 200. The lower bound at the end keeps the test from passing
  // when nearly every command merely reports that it is not available.
  int built = 0;
  for (const auto& spec : core::command_table()) {
    const std::string name(spec.name);
    auto res = invoke(name, sample_payload(spec).dump());
    ASSERT_TRUE(res) << name;
    ASSERT_EQ(res->get_header_value("Content-Type"), "application/json") << name;
    if (res->status == 200) {
      ++built;
      EXPECT_FALSE(Json::parse(res->body, nullptr, false).is_discarded()) << name;
      continue;
    }
    ASSERT_EQ(res->status, 422) << name << " " << res->body;
    auto error = Json::parse(res->body).at("error").get<std::string>();
    // A 422 is accepted only with the text listed for that command or the exact "not available
    // yet" message. A listed command that succeeds has already passed above.
    if (auto f = expected_failures.find(name); f != expected_failures.end()) {
      EXPECT_EQ(error, f->second);
    } else {
      EXPECT_EQ(error, "Command " + name + " is not available yet");
    }
  }
  EXPECT_GE(built, 9);
}

TEST_F(Host, UnknownNamesAndBadArguments) {
  struct Case {
    std::string name, body, error;
  };
  // The first three are near misses of real names, by a missing letter, a capital and a suffix, so
  // names must match exactly. 1280.0 is refused for an i32 although it is whole, and 4294967296 is
  // 2^32, one more than a u32 can hold.
  const Case cases[] = {
      {"list_chat", "{}", "Command list_chat not found"},
      {"List_chats", "{}", "Command List_chats not found"},
      {"get_app_info_now", "{}", "Command get_app_info_now not found"},
      {"save_chat", "{}", "invalid args `chat` for command `save_chat`: command save_chat missing required key chat"},
      {"fit_desktop", R"({"width":1280.0,"height":800})",
       "invalid args `width` for command `fit_desktop`: invalid type: floating point `1280.0`, expected i32"},
      {"stop_helper", R"({"index":-1})",
       "invalid args `index` for command `stop_helper`: invalid value: integer `-1`, expected u64"},
      {"cloud_tokens", R"({"days":4294967296})",
       "invalid args `days` for command `cloud_tokens`: invalid value: integer `4294967296`, expected u32"},
      {"set_sandbox_limits", R"({"memoryGb":"8","processors":2})",
       "invalid args `memoryGb` for command `set_sandbox_limits`: invalid type: string \"8\", expected u32"},
      {"plugin:dialog|message", "{}", "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:window|set_title", "{}", "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|close", "{}", "Command plugin:window|close is not available yet"},
      {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", "Not allowed to open url file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    auto res = invoke(c.name, c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 422) << c.name;
    EXPECT_EQ(Json::parse(res->body).at("error"), c.error) << c.name;
  }
  // A raw byte body reaches the argument decoder as such.
  auto bytes = client().Post("/invoke/delete_chat", auth(), "\x01\x02", "application/octet-stream");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Json::parse(bytes->body).at("error"),
            "invalid args `id` for command `delete_chat`: command delete_chat expected a value for key id but the IPC "
            "call used a bytes payload");
  // Names arrive percent-encoded from the page (encodeURIComponent).
  auto encoded = invoke("plugin%3Adialog%7Cmessage", "{}");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(Json::parse(encoded->body).at("error"), "Command plugin:dialog|message not allowed by ACL");
  // %5F is an underscore. Decoding has to come before the lookup for ordinary commands too, not
  // just for the plugin names.
  auto encoded_own = invoke("get%5Fapp%5Finfo", "{}");
  ASSERT_TRUE(encoded_own);
  EXPECT_EQ(encoded_own->status, 200);
  auto broken = invoke("get_app_info", "{nope");
  ASSERT_TRUE(broken);
  // A body that is not JSON gives 400, while the well-formed but unsuitable arguments above give
  // 422.
  EXPECT_EQ(broken->status, 400);
}

TEST_F(Host, SynchronousCommandAnswers) {
  // An empty body has to work like an empty object for a command without arguments.
  for (std::string body : {"{}", ""}) {
    auto res = invoke("get_app_info", body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto info = Json::parse(res->body);
    // Checks the order in which the host writes its members. This works because Json keeps the
    // order of the text; a sorting type would put "data_dir" first.
    EXPECT_EQ(info.begin().key(), "name");
    EXPECT_EQ(info["name"], "VELK");
    EXPECT_EQ(info["version"], "1.2.10");
    // Predictable because SetUp pointed HOME at the temporary folder.
    EXPECT_EQ(info["data_dir"], (home_ / ".velk").string());
  }
  auto lang = invoke("get_language_info", "{}");
  ASSERT_TRUE(lang);
  ASSERT_EQ(lang->status, 200);
  auto codes = Json::parse(lang->body);
  EXPECT_EQ(codes.begin().key(), "system");
  EXPECT_EQ(codes["resolved"].get<std::string>().size(), 2u);
}

TEST_F(Host, EventsReachEveryConnectedPage) {
  // `mutex` guards `data` and `done`, which the reader thread and the test share. The thread works
  // on this object by reference, so it must be joined before the object goes away.
  struct Stream {
    std::mutex mutex;
    std::condition_variable cv;
    std::string data;
    bool done = false;
    std::thread thread;
  };
  auto open_stream = [&](Stream& s) {
    s.thread = std::thread([&] {
      auto c = client();
      c.Get("/events", auth(), [&](const char* d, size_t n) {
        std::lock_guard lock(s.mutex);
        s.data.append(d, n);
        s.cv.notify_all();
        // Returning false makes the client give up the request, which is how the reader thread
        // comes to its end.
        return !s.done;
      });
    });
  };
  // Searches everything received since the stream opened, so text that came before the call counts
  // as well.
  auto wait_for = [&](Stream& s, const std::string& needle) {
    std::unique_lock lock(s.mutex);
    return s.cv.wait_for(lock, kWait, [&] { return s.data.find(needle) != std::string::npos; });
  };

  // Whether a page holds the stream (the keep-awake watcher's "window shown" when headless).
  auto pages = [&] {
    // Each question takes exactly one line of the host's output. A line left unread would shift
    // every later answer by one.
    send_line("pages");
    return read_line();
  };
  EXPECT_EQ(pages(), "VELK_PAGES 0");

  Stream first, second;
  open_stream(first);
  ASSERT_TRUE(wait_for(first, ": connected\n\n"));
  EXPECT_EQ(pages(), "VELK_PAGES 1");
  // The event the host emitted before its bridge existed reaches the first page.
  ASSERT_TRUE(wait_for(first, "data: {\"event\":\"host-starting\",\"payload\":{\"pid\":"));
  open_stream(second);
  // Both streams must be connected before the emit below, or the second page could miss the event.
  ASSERT_TRUE(wait_for(second, ": connected\n\n"));

  send_line(R"(emit agent-event {"kind":"step","n":1})");
  const std::string expected = "data: {\"event\":\"agent-event\",\"payload\":{\"kind\":\"step\",\"n\":1}}\n\n";
  EXPECT_TRUE(wait_for(first, expected));
  EXPECT_TRUE(wait_for(second, expected));
  send_line("emit settings-changed null");
  EXPECT_TRUE(wait_for(first, "data: {\"event\":\"settings-changed\",\"payload\":null}\n\n"));

  for (Stream* s : {&first, &second}) {
    {
      std::lock_guard lock(s->mutex);
      s->done = true;
    }
    // The next frame makes the reader notice that it is done.
    send_line("emit bye null");
    s->thread.join();
  }
  // A closed page is noticed at the next frame the bridge sends it.
  bool gone = false;
  // Every round sends another frame, since one alone may go out before the closing has reached the
  // host. With 20 ms between them, 500 rounds give it about 10 seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    send_line("emit bye null");
    gone = pages() == "VELK_PAGES 0";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the closed streams still count as pages";
}

TEST_F(Host, RefusesEveryoneButTheWindow) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string what;
    httplib::Headers headers;
  };
  // The cases spoil one thing at a time. Several carry the right token with a wrong Origin or
  // Host, so the token alone must not be enough.
  const Case cases[] = {
      {"no token", {}},
      {"wrong token", {{"X-Velk-Token", std::string(64, '0')}}},
      {"short token", {{"X-Velk-Token", token_.substr(0, 63)}}},
      {"foreign origin", {{"X-Velk-Token", token_}, {"Origin", "http://evil.example"}}},
      {"null origin", {{"X-Velk-Token", token_}, {"Origin", "null"}}},
      {"other port origin", {{"X-Velk-Token", token_}, {"Origin", "http://127.0.0.1:1"}}},
      {"localhost host", {{"X-Velk-Token", token_}, {"Host", "localhost:" + std::to_string(port_)}}},
      {"rebinding host", {{"X-Velk-Token", token_}, {"Host", "evil.example"}}},
      {"wrong cookie", {{"Cookie", "velk_token=" + std::string(64, 'a')}}},
  };
  for (const auto& c : cases) {
    // If /quit got past the check, the host could end as well, and the requests that follow would
    // fail too.
    for (const std::string path : {"/invoke/get_app_info", "/quit"}) {
      auto res = client().Post(path, c.headers, "{}", "application/json");
      ASSERT_TRUE(res) << c.what;
      EXPECT_EQ(res->status, 403) << c.what << " " << path;
    }
    for (const std::string path : {"/", "/events", "/index.html"}) {
      auto res = client().Get(path, c.headers);
      ASSERT_TRUE(res) << c.what;
      EXPECT_EQ(res->status, 403) << c.what << " " << path;
    }
  }
  // The window's own requests: Origin of the page, token by query, then by cookie.
  auto with_origin = invoke("get_app_info", "{}", {{"X-Velk-Token", token_}, {"Origin", origin}});
  ASSERT_TRUE(with_origin);
  EXPECT_EQ(with_origin->status, 200);
  auto page = client().Get("/?token=" + token_);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Set-Cookie"),
            "velk_token=" + token_ + "; HttpOnly; SameSite=Strict; Path=/");
  // The token's cookie stands second here, so the host has to find it among others and not just at
  // the start of the header.
  auto by_cookie =
      client().Post("/invoke/get_app_info", {{"Cookie", "theme=dark; velk_token=" + token_}}, "{}", "application/json");
  ASSERT_TRUE(by_cookie);
  EXPECT_EQ(by_cookie->status, 200);
}

TEST_F(Host, ServesTheEntryPageWithItsPolicy) {
  // The expected body and policy are computed here from the embedded front end, so the test needs
  // no copy of the page.
  appconfig::AssetTable table(appconfig::embedded_front_end());
  auto entry = table.serve("/");
  ASSERT_TRUE(entry);
  const std::string policy = table.policy_for(*entry);
  // Paths that name no asset get the entry page with 200, even one that ends in .js.
  for (const std::string path : {"/", "/index.html", "/settings/deep/link", "/no-such-file.js"}) {
    auto res = client().Get(path, auth());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, entry->body) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    // A browser enforces every policy header it receives, so a second one could block what the
    // first allows.
    EXPECT_EQ(res->get_header_value_count("Content-Security-Policy"), 1u) << path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), policy) << path;
    EXPECT_NE(policy.find("default-src 'self'; script-src 'self'"), std::string::npos);
  }
  // Every other asset comes with its own type and the plain policy.
  for (const auto& e : table.entries()) {
    if (e.key.ends_with(".html")) continue;
    auto res = client().Get(std::string(e.key), auth());
    ASSERT_TRUE(res) << e.key;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, table.lookup(e.key).value());
    EXPECT_EQ(res->get_header_value("Content-Type"), appconfig::content_type_for(e.key));
    EXPECT_FALSE(res->get_header_value("Content-Security-Policy").empty());
  }
}

TEST_F(Host, QuitEndsTheProgram) {
  // The host's input stays open during this test, so its end comes from the request and not from
  // the closing that TearDown relies on.
  auto res = client().Post("/quit", auth(), "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(read_line(), "VELK_BRIDGE stopped");
  int status = -1;
  ASSERT_TRUE(wait_exit(kWait, &status));
  // Tells a normal exit from death by a signal; only after a normal exit does the exit status mean
  // anything.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Unsaved work in the window holds a quit: the answer says so and the program keeps serving; the
// next quit, once nothing holds it, ends the program.
class HeldQuitHost : public Host {
 protected:
  std::vector<std::string> extra_env() const override { return {"VELK_BRIDGE_HOLD_QUITS=1"}; }
};

TEST_F(HeldQuitHost, AHeldQuitIsAnsweredSoAndALaterOneEndsTheProgram) {
  auto held = client().Post("/quit", auth(), "", "text/plain");
  ASSERT_TRUE(held);
  // A held quit also answers 200. Only the body tells the two apart: {"held":true} here, null for
  // the quit that goes through.
  EXPECT_EQ(held->status, 200);
  EXPECT_EQ(held->body, "{\"held\":true}");
  auto alive = client().Post("/invoke/get_app_info", auth(), "{}", "application/json");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200) << "the program still serves after a held quit";
  auto res = client().Post("/quit", auth(), "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "null");
  EXPECT_EQ(read_line(), "VELK_BRIDGE stopped");
  int status = -1;
  ASSERT_TRUE(wait_exit(kWait, &status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velk::bridge
