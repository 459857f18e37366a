// The entry as the built program: one instance, later starts handing their links to it.
#include "app/entry.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process/program_harness.hpp"
#include "util/outside_programs.hpp"

namespace velk::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The built program, run as a user with a fresh home of its own.
class ProgramTest : public testing::ProgramFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_home("velk-app")); }

  // Until the log file is open, standard error goes to a file of the test's own.
  pid_t start(std::vector<std::string> args) {
    args.insert(args.begin(), VELK_BINARY);
    return spawn(args, env_, "/dev/null", home_ / "stderr.txt");
  }

  // The exit code, or -1 when the process did not end before the deadline (or ended by a signal).
  static int wait_exit(pid_t pid) { return testing::wait_exit(pid, 60s, 2ms); }

  // Waits until the log holds `text` `count` times.
  bool wait_for_log(const std::string& text, std::size_t count = 1) const {
    return testing::wait_until([&] { return occurrences(read(log_path()), text) >= count; }, 60s, 2ms);
  }
  static std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(ProgramTest, SecondStartHandsItsLinkToTheFirstAndEnds) {
  pid_t first = start({"velk://first", "--headless"});
  ASSERT_TRUE(wait_for_log("[VELK][APP] läuft (PID " + std::to_string(first) + ", --headless)"))
      << read(log_path()) << read(home_ / "stderr.txt");

  pid_t second = start({"velk://open/chat?id=42&x=1"});
  EXPECT_EQ(wait_exit(second), 0);
  ASSERT_TRUE(wait_for_log("[VELK][APP] Anfrage eines späteren Starts: zeigen=ja, 1 Link(s)"))
      << read(log_path());

  // Both starts queued their links in the inbox, in order; the later one never opened the log.
  EXPECT_EQ(read(home_ / ".velk" / "link-inbox.txt"), "velk://first\nvelk://open/chat?id=42&x=1");
  EXPECT_EQ(occurrences(read(log_path()), "=== VELK "), 1u);
  EXPECT_EQ(occurrences(read(log_path()), "[VELK][APP] läuft"), 1u);

  // A later start without links still asks the first one to show itself.
  pid_t third = start({});
  EXPECT_EQ(wait_exit(third), 0);
  ASSERT_TRUE(wait_for_log("[VELK][APP] Anfrage eines späteren Starts: zeigen=ja, 0 Link(s)"));

  // Quit only after the scheme registration's helper has ended, so nothing writes into the
  // temporary home after the test.
  ASSERT_TRUE(wait_for_log("[VELK][LINKS] URL-Schema velk:// registriert")) << read(log_path());
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(wait_exit(first), 0);
  EXPECT_NE(read(log_path()).find("[VELK][APP] beendet durch SIGTERM"), std::string::npos)
      << read(log_path());
}

TEST_F(ProgramTest, OutsideProgramsAreListedEvenWhileAnInstanceRuns) {
  pid_t first = start({"--headless"});
  ASSERT_TRUE(wait_for_log("[VELK][APP] läuft (PID " + std::to_string(first) + ", --headless)"))
      << read(log_path());
  const fs::path listed = home_ / "programs.txt";
  pid_t lister = spawn({VELK_BINARY, "--outside-programs"}, env_, listed, home_ / "lister-stderr.txt");
  EXPECT_EQ(wait_exit(lister), 0);
  EXPECT_EQ(read(listed), util::outside_programs_text());
  EXPECT_EQ(read(home_ / "lister-stderr.txt"), "");
  EXPECT_EQ(occurrences(read(log_path()), "Anfrage eines späteren Starts"), 0u)
      << "not handed to the running one";
  ASSERT_TRUE(wait_for_log("[VELK][LINKS] URL-Schema velk:// registriert")) << read(log_path());
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(wait_exit(first), 0);
}

TEST_F(ProgramTest, NextStartAfterQuitRunsAsFirst) {
  pid_t first = start({});
  ASSERT_TRUE(wait_for_log("[VELK][APP] läuft (PID " + std::to_string(first) + ")"))
      << read(log_path());
  ASSERT_TRUE(wait_for_log("[VELK][LINKS] URL-Schema velk:// registriert")) << read(log_path());
  ASSERT_EQ(::kill(first, SIGINT), 0);
  EXPECT_EQ(wait_exit(first), 0);
  EXPECT_TRUE(wait_for_log("[VELK][APP] beendet durch SIGINT"));

  pid_t next = start({"velk://again"});
  ASSERT_TRUE(wait_for_log("[VELK][APP] läuft (PID " + std::to_string(next) + ")"))
      << read(log_path());
  EXPECT_EQ(occurrences(read(log_path()), "=== VELK "), 2u);
  EXPECT_EQ(read(home_ / ".velk" / "link-inbox.txt"), "velk://again");
  // The URL scheme handler is registered for this user.
  ASSERT_TRUE(wait_for_log("[VELK][LINKS] URL-Schema velk:// registriert", 2)) << read(log_path());
  EXPECT_NE(read(home_ / "data" / "applications" / "velk.desktop").find("Exec="), std::string::npos);
  ASSERT_EQ(::kill(next, SIGTERM), 0);
  EXPECT_EQ(wait_exit(next), 0);
}

}  // namespace
}  // namespace velk::app
