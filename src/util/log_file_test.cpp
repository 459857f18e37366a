#include "util/log_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "util/log.hpp"
#include "util/test_tempdir.hpp"

namespace {

using velk::util::setup_log_file_at;
using velk::util::testing::read_file;
using velk::util::testing::TempDir;
using velk::util::testing::write_file;

// "\n=== VELK 1.2.10 gestartet YYYY-MM-DD HH:MM:SS ===\n"
bool is_start_line(const std::string& s) {
  // The version is written out here and again in StartLineLayout, so both must change together
  // with what version() returns.
  const std::string head = "\n=== VELK 1.2.10 gestartet ";
  const std::string tail = " ===\n";
  // This comes first because the offsets below rely on it: with a shorter string, s.size() -
  // tail.size() could wrap around. 19 is the length of "YYYY-MM-DD HH:MM:SS".
  if (s.size() != head.size() + 19 + tail.size()) return false;
  if (s.compare(0, head.size(), head) != 0 || s.compare(s.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string stamp = s.substr(head.size(), 19);
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < shape.size(); ++i) {
    // A 'd' in the shape accepts one digit, any other character must match itself. The layout is
    // checked, not the calendar: month 99 would pass.
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != shape[i]) return false;
  }
  return true;
}

// A descriptor standing in for standard error; closed at the end of the test.
struct TargetFd {
  // The set-up puts the log onto this number with dup2, so it must be an open descriptor of our
  // own. Afterwards the same number writes to the log, and the destructor closes that.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ~TargetFd() { ::close(fd); }
};

TEST(LogFile, StartLineLayout) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so tm_mon = 2 gives the "03" in the expected
  // text.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  EXPECT_EQ(velk::util::log_start_line(t), "\n=== VELK 1.2.10 gestartet 2025-03-01 14:05:09 ===\n");
}

TEST(LogFile, RotationAtInjectedLimit) {
  struct Case {
    const char* name;
    size_t existing;  // bytes in velk.log before the start; 0 = no file
    bool old_exists;
    bool rotated;
  };
  // The limit passed below is 100 and the comparison is strict: 100 bytes stay, 101 bytes move.
  const Case cases[] = {
      {"no log yet", 0, false, false},
      {"exactly the limit stays", 100, true, false},
      {"one byte above rotates and replaces the old generation", 101, true, true},
      {"far above rotates", 5000, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto log = dir.path() / "velk.log";
    const auto old = dir.path() / "velk.old.log";
    const std::string before(c.existing, 'x');
    // Without the file, file_size reports an error and the set-up skips the rotation, which is the
    // path of the first case.
    if (c.existing) write_file(log, before);
    if (c.old_exists) write_file(old, "older generation");
    TargetFd target;
    ASSERT_TRUE(setup_log_file_at(dir.path(), 100, target.fd));
    const std::string line = "[VELK][TEST] written after the set-up\n";
    ASSERT_EQ(::write(target.fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));

    const std::string now = read_file(log);
    if (c.rotated) {
      EXPECT_EQ(read_file(old), before);
      ASSERT_GT(now.size(), line.size());
      // After a rotation the new file holds the start line and the test's line, so cutting the
      // latter off the end must leave exactly a start line.
      EXPECT_TRUE(is_start_line(now.substr(0, now.size() - line.size()))) << now;
    } else {
      EXPECT_EQ(now.substr(0, before.size()), before);
      // Without a rotation the file is old bytes, start line, test line. With 100 old bytes and
      // the 38-byte test line, the middle part starts at 100 and ends 38 before the end.
      EXPECT_TRUE(is_start_line(now.substr(before.size(), now.size() - before.size() - line.size()))) << now;
      if (c.old_exists) {
        EXPECT_EQ(read_file(old), "older generation");
      } else {
        EXPECT_FALSE(std::filesystem::exists(old));
      }
    }
    EXPECT_EQ(now.substr(now.size() - line.size()), line);
  }
}

TEST(LogFile, RealFiveMebibyteThreshold) {
  TempDir dir;
  const auto log = dir.path() / "velk.log";
  const auto old = dir.path() / "velk.old.log";
  {
    std::ofstream out(log, std::ios::binary);
    out << std::string(velk::util::kLogRotateAbove, 'a');
  }
  TargetFd first;
  ASSERT_TRUE(setup_log_file_at(dir.path(), velk::util::kLogRotateAbove, first.fd));
  EXPECT_FALSE(std::filesystem::exists(old)) << "5,242,880 bytes is not above the limit";
  // The start line made it larger than the limit: the next start rotates.
  const auto grown = std::filesystem::file_size(log);
  EXPECT_GT(grown, velk::util::kLogRotateAbove);
  // A second descriptor plays the next program start. The first one stays open and keeps pointing
  // at the file that is now renamed, since a rename does not touch open descriptors.
  TargetFd second;
  ASSERT_TRUE(setup_log_file_at(dir.path(), velk::util::kLogRotateAbove, second.fd));
  EXPECT_EQ(std::filesystem::file_size(old), grown);
  EXPECT_TRUE(is_start_line(read_file(log)));
}

// A long run: the log passes its limit while the program writes and is rotated then, not only at
// the next start. Every line is kept, in order, in one of the two generations.
TEST(LogFile, ALogThatPassesItsLimitWhileRunningIsRotated) {
  TempDir dir;
  const auto log = dir.path() / "velk.log";
  const auto old = dir.path() / "velk.old.log";
  write_file(old, "older generation");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 3 tells the parent that the set-up failed, which an assertion in the child could
    // not report to it.
    if (!setup_log_file_at(dir.path(), 300, STDERR_FILENO)) ::_exit(3);
    // The start line takes 51 bytes and a line here 61. After four lines the file has 295 bytes,
    // after the fifth 356, which is above 300, so it is rotated. The last three lines go to the
    // new file, 183 bytes, without a second rotation that would discard the first five.
    for (int i = 0; i < 8; ++i) velk::util::log("TEST", "line " + std::to_string(i) + " " + std::string(40, 'x'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(std::filesystem::exists(old));
  const std::string before = read_file(old), now = read_file(log);
  EXPECT_NE(before, "older generation") << "the earlier generation is replaced";
  // The size is checked after a line is written, so a file may exceed the limit by the line that
  // crossed it: 356 bytes here, within the 360 allowed.
  EXPECT_LE(now.size(), 300u + 60u) << now;
  EXPECT_LE(before.size(), 300u + 60u) << before;
  // The older generation comes first, and the search below resumes behind the previous hit, so a
  // line that is lost or out of order is not found.
  const std::string all = before + now;
  std::size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string line = "[VELK][TEST] line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    const std::size_t found = all.find(line, at);
    ASSERT_NE(found, std::string::npos) << "line " << i << " in\n" << all;
    at = found + line.size();
  }
}

// A loud line reaches both the log file and the standard error the program started with (a
// terminal, a journal); an ordinary line only the log file.
TEST(LogFile, ALoudLineAlsoReachesTheFormerStandardError) {
  TempDir dir;
  const auto console = dir.path() / "console.txt";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error must be the console file before the set-up runs, because the set-up keeps a
    // duplicate of whatever it finds there.
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(2);
    ::close(fd);
    if (!setup_log_file_at(dir.path(), velk::util::kLogRotateAbove, STDERR_FILENO)) ::_exit(3);
    velk::util::log("TEST", "quiet");
    // An empty tag leaves out the second bracket, hence "[VELK] " in the expected text.
    velk::util::log_loud("", "Proxy-Server: loud");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string log = read_file(dir.path() / "velk.log");
  EXPECT_NE(log.find("[VELK][TEST] quiet\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[VELK] Proxy-Server: loud\n"), std::string::npos) << log;
  // Comparing the whole content also proves that neither the start line nor the quiet line reached
  // the console.
  EXPECT_EQ(read_file(console), "[VELK] Proxy-Server: loud\n");
}

TEST(LogFile, UnwritableFolderLeavesTheTargetAlone) {
  TempDir dir;
  write_file(dir.path() / "file", "");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // A path that leads through a plain file cannot be opened whoever runs the test, whereas missing
  // permissions would not stop root.
  EXPECT_FALSE(setup_log_file_at(dir.path() / "file" / "logs", 100, pipefd[1]));
  ASSERT_EQ(::write(pipefd[1], "still a pipe", 12), 12);
  char buf[32] = {};
  // The read returns exactly the 12 bytes written above, so the descriptor is still the pipe and
  // the failed set-up wrote no start line into it.
  ASSERT_EQ(::read(pipefd[0], buf, sizeof buf), 12);
  EXPECT_EQ(std::string(buf), "still a pipe");
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

TEST(LogFile, SetupRedirectsStandardErrorOfTheProcess) {
  TempDir home;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    // The changed HOME exists in the child alone. This call returns nothing, so a failure shows up
    // when the parent reads the log.
    velk::util::setup_log_file();
    velk::util::log("TEST", "eine Zeile");
    // dup2 replaced the descriptor beneath the stdio stream, so stdio output lands in the log too.
    // stderr is unbuffered, so the text is out before _exit, which flushes nothing.
    fprintf(stderr, "via stdio\n");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string text = read_file(home.path() / ".velk" / "logs" / "velk.log");
  const std::string rest = "[VELK][TEST] eine Zeile\nvia stdio\n";
  ASSERT_GT(text.size(), rest.size());
  EXPECT_TRUE(is_start_line(text.substr(0, text.size() - rest.size()))) << text;
  EXPECT_EQ(text.substr(text.size() - rest.size()), rest);
  struct stat st {};
  ASSERT_EQ(::stat((home.path() / ".velk" / "logs" / "velk.log").c_str(), &st), 0);
  // The mode is given when the file is created, and a usual umask such as 022 takes nothing from
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
