#pragma once
// Support for tests that run the built program as a user with a fresh home of its own: the home and
// its environment, starting the program with its output going to files, bounded polling, and
// talking to the page the run serves on loopback. Test code only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/child_process.hpp"
#include "testkit/raw_connection.hpp"
#include "util/test_tempdir.hpp"

namespace velk::app::testing {

using util::testing::read_file;

// Polls until `ready` answers true or `limit` passes, with one last look at the end. The default
// limits are generous: suites run side by side on a loaded machine, and a passing wait costs nothing.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(poll);
  }
  return ready();
}

// The exit code, or -1 when the process did not end before the limit (or ended by a signal).
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60),
                     std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(poll);
  }
}

// Where a run serves its page, as printed on its standard output.
struct Page {
  int port = 0;
  std::string token;
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// The first page address in `out` after offset `after`, once its line is complete.
inline std::optional<Page> find_page_address(const std::string& out, std::size_t after) {
  const std::string marker = "http://127.0.0.1:";
  auto at = out.find(marker, after);
  if (at == std::string::npos) return std::nullopt;
  auto token_at = out.find("?token=", at);
  auto end = out.find('\n', at);
  if (token_at == std::string::npos || end == std::string::npos || token_at > end) return std::nullopt;
  return Page{std::stoi(out.substr(at + marker.size())), out.substr(token_at + 7, end - token_at - 7)};
}

// A POST to the page with the run's token, as its own window sends it; a null body is sent empty.
inline httplib::Result post(const Page& page, const std::string& path, const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", page.port);
  // Generous both ways: suites share a loaded machine, and a large body is written in many steps.
  client.set_read_timeout(std::chrono::seconds(60));
  client.set_write_timeout(std::chrono::seconds(60));
  httplib::Headers headers = {{"X-Velk-Token", page.token}};
  return client.Post(path, headers, body.is_null() ? std::string() : body.dump(), "application/json");
}

// Runs a command over the page and answers its parsed result (discarded when it is not JSON);
// the answer must come with `expected_status`.
inline nlohmann::json invoke(const Page& page, const std::string& command,
                             const nlohmann::json& args = nlohmann::json::object(),
                             int expected_status = 200) {
  auto res = post(page, "/invoke/" + command, args);
  EXPECT_TRUE(res) << command;
  if (!res) return nlohmann::json();
  EXPECT_EQ(res->status, expected_status) << command << ": " << res->body;
  return nlohmann::json::parse(res->body, nullptr, false);
}

// Says `answer` to the agent's open question. The status can still read "asking" for a moment
// after an earlier answer was taken, so "no open question" (422) is no failure for a poller.
inline void answer_open_question(const Page& page, const std::string& answer) {
  auto res = post(page, "/invoke/answer_agent_question", {{"answer", answer}});
  EXPECT_TRUE(res) << "answer_agent_question";
  if (res) {
    EXPECT_TRUE(res->status == 200 || res->status == 422) << res->status << ": " << res->body;
  }
}

// A command whose answer may take longer than invoke's limit (a sandbox's set-up): its result, and
// its status in `status` (-1 when no answer came).
inline nlohmann::json invoke_long(const Page& page, const std::string& command, int& status,
                                  std::chrono::seconds limit = std::chrono::seconds(240),
                                  const nlohmann::json& args = nlohmann::json::object()) {
  httplib::Client client("127.0.0.1", page.port);
  client.set_read_timeout(limit);
  auto res = client.Post("/invoke/" + command, {{"X-Velk-Token", page.token}}, args.dump(), "application/json");
  status = res ? res->status : -1;
  return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
}

// One scripted model answer in the agent's text form: a step that calls `tool` with `input`.
inline std::string react(std::string_view tool, std::string_view input) {
  return "Thought: next step\nAction: " + std::string(tool) + "\nAction Input: " + std::string(input);
}

// Points the run's models at a scripted stub on loopback with the chat choice `choice` and switches
// off what would add model calls or waits (native tools, notifications, notices, suggestions);
// `extra` adds settings.
inline void use_stub_model(const Page& page, const std::string& base_url, const std::string& choice,
                           const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json patch = {{"ollama_base_url", base_url},
                          {"native_tools", false},
                          {"notifications", false},
                          {"announce_secs", 0},
                          {"next_suggestions", false}};
  patch.update(extra);
  invoke(page, "set_settings", {{"patch", patch}});
  invoke(page, "set_chat_choice", {{"model", choice}, {"effort", "high"}});
}

// A test whose programs run with a temporary home. Every process started through spawn() that is
// still there at the end is killed, and the home is removed.
class ProgramFixture : public ::testing::Test {
 protected:
  // Makes the home (a fresh folder `<prefix>-XXXXXX` in the temporary folder) with a private
  // runtime folder, and the environment that points the program at it. With `own_bin`, the folder
  // bin in the home comes first on PATH, for stubs of outside programs.
  void make_home(const std::string& prefix, bool own_bin = false) {
    ASSERT_TRUE(std::filesystem::exists(VELK_BINARY)) << "build the target velk first";
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const char* path = std::getenv("PATH");
    std::string search = path ? path : "/usr/bin:/bin";
    if (own_bin) {
      std::filesystem::create_directories(home_ / "bin");
      search = (home_ / "bin").string() + ":" + search;
    }
    env_ = {"HOME=" + home_.string(),
            "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(),
            "PATH=" + search,
            "LANG=C.UTF-8",
            // No test reads the program's window through the accessibility bus: without these a
            // windowed program starts that bus's daemons, which outlive it.
            "NO_AT_BRIDGE=1",
            "GTK_A11Y=none",
            // The session bus is one the test starts in its own runtime folder, or none: with no
            // address the libraries start a bus of their own (dbus-launch --autolaunch) that
            // outlives the program and leaves its socket in /tmp.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "run" / "bus").string(),
            // The local API on a port of the system's choosing, never the fixed one, and no
            // model catalogue and no update check from the internet.
            "VELK_LOCAL_API_PORT=0",
            "VELK_ENDPOINT_OPENROUTER=http://127.0.0.1:9",
            "VELK_ENDPOINT_UPDATES=http://127.0.0.1:9",
            // The maker's cloud only where a test serves it (VELK_CLOUD_URL comes first).
            "VELK_ENDPOINT_CLOUD=http://127.0.0.1:9"};
    // No desktop viewer port is named: each program holds one of its own from its start (the
    // default one unless another program has it), so suites start desktops side by side.
  }

  void TearDown() override {
    // An X server ends on SIGTERM and removes its own socket and lock; the files are removed here
    // only while the lock still names ours, since another test may already hold that number.
    for (auto [n, x] : displays_) {
      if (::waitpid(x, nullptr, WNOHANG) == 0) {
        ::kill(x, SIGTERM);
        wait_exit(x, std::chrono::seconds(5));
      }
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (lock_owner(lock) == x) {
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path("/tmp/.X11-unix") / ("X" + std::to_string(n)), ec);
        std::filesystem::remove(lock, ec);
      }
    }
    for (pid_t pid : started_) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (!home_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
    }
  }

  // Starts `args` (found on this process's PATH) with exactly `env`, no input, and standard output
  // and error appended to `out` and `err`. Answers the process id, -1 when it could not start.
  pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env,
              const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A later entry of a name replaces an earlier one, so tests can override the defaults above.
    std::vector<std::string> env_copy;
    for (const auto& e : env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env_copy, [&](const std::string& x) { return x.starts_with(name); });
      env_copy.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program dies with the test binary however that ends (testkit::start_bound).
    const pid_t pid = testkit::start_bound(argv.data(), envp.data(), out, err);
    EXPECT_GT(pid, 0) << args[0] << ": " << std::strerror(pid < 0 ? -pid : 0);
    if (pid <= 0) return -1;
    started_.push_back(pid);
    return pid;
  }
  // The same with standard output and error both going to `out`.
  pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env,
              const std::filesystem::path& out) {
    return spawn(std::move(args), env, out, out);
  }

  // Starts (or starts again) a program with a home of its own under the test's (one of two
  // devices, say), its output added to stdout.txt there; its page, or none.
  std::optional<Page> launch_in(const std::filesystem::path& home, pid_t* pid = nullptr) {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    auto env = env_;
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    const auto out = home / "stdout.txt";
    const auto printed = read_file(out).size();
    const pid_t started = spawn({VELK_BINARY, "--headless"}, env, out);
    if (started <= 0) return std::nullopt;
    if (pid) *pid = started;
    std::optional<Page> page;
    wait_until([&] { return (page = find_page_address(read_file(out), printed)).has_value(); });
    return page;
  }

  // Starts Xvfb (installed by the set-up) on a display number nobody uses and answers ":<n>";
  // empty when none started. A number another test took meanwhile makes Xvfb end at once: the next
  // is tried. TearDown ends it and removes its socket and lock file.
  std::string start_x_server(const std::string& screen = "1600x1000x24", int first = 93) {
    for (int n = first; n < first + 400; ++n) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(socket) || std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      // -noreset: a server resets when its last client leaves and refuses connections meanwhile.
      pid_t x = spawn({"Xvfb", ":" + std::to_string(n), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                      env_, home_ / "xvfb.txt");
      if (x < 0) return {};
      // Another test's Xvfb may have taken the same number a moment earlier: ours holds it only
      // while the lock file names our process, and is up once a client gets through.
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      bool ended = false, ours = false;
      wait_until([&] {
        ended = ::waitpid(x, nullptr, WNOHANG) == x;
        ours = !ended && lock_owner(lock) == x && std::filesystem::exists(socket) &&
               wait_exit(spawn({"xwininfo", "-display", ":" + std::to_string(n), "-root"}, env_,
                               home_ / "xvfb-probe.txt")) == 0;
        return ended || ours;
      });
      if (ours) {
        displays_.emplace_back(n, x);
        return ":" + std::to_string(n);
      }
    }
    return {};
  }

  // The process that an X server's lock file names; 0 when it names none.
  static pid_t lock_owner(const std::string& lock) {
    std::string text = read_file(lock);
    try {
      return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    } catch (const std::exception&) {
      return 0;
    }
  }

  std::filesystem::path log_path() const { return home_ / ".velk" / "logs" / "velk.log"; }
  std::filesystem::path stdout_path() const { return home_ / "stdout.txt"; }
  static std::string read(const std::filesystem::path& path) { return read_file(path); }

  // Waits for the page address that a run printed to stdout_path() after offset `after`.
  std::optional<Page> page_address(std::size_t after,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::optional<Page> page;
    wait_until(
        [&] {
          page = find_page_address(read_file(stdout_path()), after);
          return page.has_value();
        },
        limit);
    return page;
  }

  std::filesystem::path home_;
  std::vector<std::string> env_;
  std::vector<pid_t> started_;
  std::vector<std::pair<int, pid_t>> displays_;  // number and server
};

// One connected /events client, reading on a thread of its own until stopped.
// The payloads of the `event` records in a read /events stream, in the order they came.
inline std::vector<nlohmann::json> stream_events(const std::string& stream, std::string_view event) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(stream);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("data: ")) continue;
    nlohmann::json m = nlohmann::json::parse(line.substr(6), nullptr, false);
    if (m.is_object() && m["event"] == event) out.push_back(m["payload"]);
  }
  return out;
}

class EventReader {
 public:
  EventReader(const Page& page, httplib::Headers headers) : client_("127.0.0.1", page.port) {
    client_.set_read_timeout(std::chrono::seconds(30));
    thread_ = std::thread([this, headers = std::move(headers)] {
      client_.Get(
          "/events", headers,
          [this](const httplib::Response& res) {
            std::lock_guard lock(mutex_);
            status_ = res.status;
            content_type_ = res.get_header_value("Content-Type");
            return true;
          },
          [this](const char* data, std::size_t size) {
            std::lock_guard lock(mutex_);
            received_.append(data, size);
            return !done_.load();
          });
    });
  }
  ~EventReader() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    done_ = true;
    client_.stop();
    thread_.join();
  }
  bool seen(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return received_.find(text) != std::string::npos;
  }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::string content_type() const {
    std::lock_guard lock(mutex_);
    return content_type_;
  }

 private:
  httplib::Client client_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string received_;
  std::atomic<bool> done_{false};
  int status_ = 0;
  std::string content_type_;
};

// What a process test opens with, in one line (`using namespace velk::app::testing::preamble;`):
// the JSON type, the file-system alias, the time literals and the harness's everyday names. A test
// outside velk::app declares `using json = nlohmann::json;` itself as well: there the directive's
// names count as declared in velk, beside the namespace velk::json.
namespace preamble {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using velk::app::testing::EventReader;
using velk::app::testing::invoke;
using velk::app::testing::Page;
using velk::app::testing::post;
using velk::app::testing::react;
using velk::app::testing::read_file;
using velk::app::testing::wait_exit;
using velk::app::testing::wait_until;
}  // namespace preamble

// The process table, for tests that check what a task left running on the host.

// The parent of `pid` as /proc tells it; 0 when it has ended.
inline pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 > stat.size()) return 0;
  std::istringstream rest(stat.substr(name_end + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

enum class CommandLine { is, holds };

// Host processes below `root` whose command line is `text` (arguments joined by spaces) or holds
// it. Holding it, a process whose parent's line holds it too is not counted: a loop's child
// between its fork and its exec still shows the loop's command line.
inline int processes_below(pid_t root, const std::string& text, CommandLine match) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = read_file(e.path() / "cmdline");
    if (match == CommandLine::is) {
      for (auto& c : cmd) c = c == '\0' ? ' ' : c;
      if (cmd != text + " ") continue;
    } else {
      if (cmd.find(text) == std::string::npos) continue;
      const pid_t parent = parent_of(std::stoi(name));
      if (read_file("/proc/" + std::to_string(parent) + "/cmdline").find(text) != std::string::npos) continue;
    }
    for (pid_t up = std::stoi(name); up > 1; up = parent_of(up)) {
      if (up == root) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// What a task started on the host: the processes below the program whose command lines match one
// of `lines` ("velk-loop-a", ...), each counted by processes_below.
class TaskProcesses {
 public:
  TaskProcesses(pid_t program, std::vector<std::string> lines, CommandLine match = CommandLine::holds)
      : program_(program), lines_(std::move(lines)), match_(match) {}

  int count() const {
    int n = 0;
    for (const auto& line : lines_) n += processes_below(program_, line, match_);
    return n;
  }
  // Waits until none is left. A stop that has answered already checked its containers empty, so
  // the default wait is short: what is still there after it outlived the stop.
  bool none_left(std::chrono::milliseconds limit = std::chrono::seconds(2),
                 std::chrono::milliseconds poll = std::chrono::milliseconds(20)) const {
    return wait_until([&] { return count() == 0; }, limit, poll);
  }

 private:
  pid_t program_;
  std::vector<std::string> lines_;
  CommandLine match_;
};

}  // namespace velk::app::testing
