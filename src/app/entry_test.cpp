#include "app/entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velk::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Arguments, TakesDeepLinksAfterTheProgramPath) {
  struct Case {
    std::vector<const char*> argv;
    std::vector<std::string> links;
    bool headless;
  };
  const Case cases[] = {
      {{"velk://program-path"}, {}, false},
      {{"/usr/bin/velk", "velk://"}, {"velk://"}, false},
      {{"/usr/bin/velk", "velk://open/chat?id=1&x=2"}, {"velk://open/chat?id=1&x=2"}, false},
      {{"/usr/bin/velk", "velk:/x", "VELK://x", " velk://x", "velk:/", "velkx://"}, {}, false},
      {{"/usr/bin/velk", "velk://a", "--headless", "other", "velk://b "}, {"velk://a", "velk://b "}, true},
      {{"/usr/bin/velk", "--autostart"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : c.argv[0]);
    Arguments parsed = parse_arguments(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(parsed.links, c.links);
    EXPECT_EQ(parsed.headless, c.headless);
  }
}

TEST(Arguments, DescribesRequestsCountingOnlyValidLinks) {
  EXPECT_EQ(describe_activation({true, {}}), "request from a later start: show=yes, 0 link(s)");
  EXPECT_EQ(describe_activation({false, {"velk://a", "http://b", "velk://c\nx", "velk://d  "}}),
            "request from a later start: show=no, 2 link(s)");
}

// The built program, run as a user with a fresh home of its own.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(VELK_BINARY)) << "build the target velk first";
    std::string tmpl = (fs::temp_directory_path() / "velk-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    env_ = {"HOME=" + home_.string(),
            "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(),
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "LANG=C.UTF-8"};
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  pid_t start(std::vector<std::string> args) {
    args.insert(args.begin(), VELK_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Until the log file is open, standard error goes to a file of the test's own.
    posix_spawn_file_actions_addopen(&actions, 2, (home_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc == 0) started_.push_back(pid);
    return pid;
  }

  // The exit code, or -1 when the process did not end before the deadline (or ended by a signal).
  static int wait_exit(pid_t pid, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(2ms);
    }
  }

  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path log_path() const { return home_ / ".velk" / "logs" / "velk.log"; }

  // Waits until the log holds `text` `count` times.
  bool wait_for_log(const std::string& text, std::size_t count = 1) const {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (occurrences(read(log_path()), text) >= count) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  static std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }

  fs::path home_;
  std::vector<std::string> env_;
  std::vector<pid_t> started_;
};

TEST_F(ProgramTest, SecondStartHandsItsLinkToTheFirstAndEnds) {
  pid_t first = start({"velk://first", "--headless"});
  ASSERT_TRUE(wait_for_log("[VELK][APP] running (pid " + std::to_string(first) + ", headless)"))
      << read(log_path()) << read(home_ / "stderr.txt");

  pid_t second = start({"velk://open/chat?id=42&x=1"});
  EXPECT_EQ(wait_exit(second), 0);
  ASSERT_TRUE(wait_for_log("[VELK][APP] request from a later start: show=yes, 1 link(s)")) << read(log_path());

  // Both starts queued their links in the inbox, in order; the later one never opened the log.
  EXPECT_EQ(read(home_ / ".velk" / "link-inbox.txt"), "velk://first\nvelk://open/chat?id=42&x=1");
  EXPECT_EQ(occurrences(read(log_path()), "=== VELK "), 1u);
  EXPECT_EQ(occurrences(read(log_path()), "[VELK][APP] running"), 1u);

  // A later start without links still asks the first one to show itself.
  pid_t third = start({});
  EXPECT_EQ(wait_exit(third), 0);
  ASSERT_TRUE(wait_for_log("[VELK][APP] request from a later start: show=yes, 0 link(s)"));

  // Quit only after the scheme registration's helper has ended, so nothing writes into the
  // temporary home after the test.
  ASSERT_TRUE(wait_for_log("[VELK][LINKS] URL scheme velk:// registered")) << read(log_path());
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(wait_exit(first), 0);
  EXPECT_NE(read(log_path()).find("[VELK][APP] quit on SIGTERM"), std::string::npos) << read(log_path());
}

TEST_F(ProgramTest, NextStartAfterQuitRunsAsFirst) {
  pid_t first = start({});
  ASSERT_TRUE(wait_for_log("[VELK][APP] running (pid " + std::to_string(first) + ")")) << read(log_path());
  ASSERT_TRUE(wait_for_log("[VELK][LINKS] URL scheme velk:// registered")) << read(log_path());
  ASSERT_EQ(::kill(first, SIGINT), 0);
  EXPECT_EQ(wait_exit(first), 0);
  EXPECT_TRUE(wait_for_log("[VELK][APP] quit on SIGINT"));

  pid_t next = start({"velk://again"});
  ASSERT_TRUE(wait_for_log("[VELK][APP] running (pid " + std::to_string(next) + ")")) << read(log_path());
  EXPECT_EQ(occurrences(read(log_path()), "=== VELK "), 2u);
  EXPECT_EQ(read(home_ / ".velk" / "link-inbox.txt"), "velk://again");
  // The URL scheme handler is registered for this user.
  ASSERT_TRUE(wait_for_log("[VELK][LINKS] URL scheme velk:// registered", 2)) << read(log_path());
  EXPECT_NE(read(home_ / "data" / "applications" / "velk.desktop").find("Exec="), std::string::npos);
  ASSERT_EQ(::kill(next, SIGTERM), 0);
  EXPECT_EQ(wait_exit(next), 0);
}

}  // namespace
}  // namespace velk::app
