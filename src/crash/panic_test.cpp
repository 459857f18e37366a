/*
 * Starts the probe program as a child process, because a panic ends the process it happens in, and
 * judges what is left behind: exit code, panic.log, velk.log and standard error. run_probe runs
 * the child, slurp reads a file whole and parse_record splits the record for the checks. The files
 * lie in temporary folders, so a test sees only what its own runs wrote.
 */
#include "crash/panic.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "util/process.hpp"
#include "util/test_tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using velk::util::testing::TempDir;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// With an empty `logs` the second argument is left out, and the probe installs the hook on the
// normal logs folder without setting up a log file. A run without a result counts as a test
// failure and yields a default CommandOutput, so the caller can go on.
velk::util::CommandOutput run_probe(const std::string& mode, const std::filesystem::path& logs,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
  velk::util::Command cmd{CRASH_PROBE, {mode}, std::move(env), std::nullopt};
  if (!logs.empty()) cmd.args.push_back(logs.string());
  auto r = velk::util::run_with_timeout(cmd, std::nullopt, 20s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r.value_or(velk::util::CommandOutput{});
}

struct Record {
  std::string message;
  std::string location;
  std::string version;
  std::string backtrace;
  bool well_formed = false;
};

// Splits panic.log into its parts; well_formed only when the layout is exactly as written.
Record parse_record(const std::string& text) {
  Record r;
  std::istringstream in(text);
  std::string line;
  auto take = [&](const std::string& prefix, std::string& into) {
    // rfind from position 0 can match only at the start of the line, so this is a prefix test.
    if (!std::getline(in, line) || line.rfind(prefix, 0) != 0) return false;
    into = line.substr(prefix.size());
    return true;
  };
  std::string none;
  if (!take("PANIC: ", r.message) || !take("LOCATION: ", r.location) || !take("VERSION: ", r.version) ||
      !std::getline(in, line) || line != "BACKTRACE:") {
    return r;
  }
  // getline has taken the newline after BACKTRACE:, so tellg stands at the first frame and the
  // rest of the text is the backtrace.
  r.backtrace = text.substr(static_cast<std::size_t>(in.tellg()));
  r.well_formed = !r.backtrace.empty() && r.backtrace.back() == '\n';
  return r;
}

bool is_file_line_column(const std::string& location, const std::string& file_suffix) {
  auto colon2 = location.rfind(':');
  if (colon2 == std::string::npos || colon2 == 0) return false;
  auto colon1 = location.rfind(':', colon2 - 1);
  if (colon1 == std::string::npos) return false;
  auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  const std::string file = location.substr(0, colon1);
  return file.size() >= file_suffix.size() && file.compare(file.size() - file_suffix.size(), file_suffix.size(), file_suffix) == 0 &&
         digits(location.substr(colon1 + 1, colon2 - colon1 - 1)) && digits(location.substr(colon2 + 1));
}

TEST(PanicHook, RecordsEveryKindOfPanic) {
  struct Case {
    const char* mode;
    std::string message_start;
    int code;  // 128 + the signal that ended the probe
  };
  // Messages are compared as prefixes, since the address of a stack overflow is not known in
  // advance. A thrown int carries no text, so on_terminate keeps its default message.
  const Case cases[] = {
      {"throw", "boom from probe", 128 + SIGABRT},
      {"throw-int", "Unknown panic payload", 128 + SIGABRT},
      {"thread", "thrown in a thread", 128 + SIGABRT},
      {"panic", "explicit panic", 128 + SIGABRT},
      {"segv", "fatal signal SIGSEGV (segmentation fault) at address 0x0", 128 + SIGSEGV},
      {"abort", "fatal signal SIGABRT (abort)", 128 + SIGABRT},
      {"overflow", "fatal signal SIGSEGV (segmentation fault) at address 0x", 128 + SIGSEGV},
      // A task thread has an alternate signal stack too.
      {"task-overflow", "fatal signal SIGSEGV (segmentation fault) at address 0x", 128 + SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir logs;
    auto out = run_probe(c.mode, logs.path());
    EXPECT_EQ(out.code, c.code);
    Record rec = parse_record(slurp(logs.path() / "panic.log"));
    ASSERT_TRUE(rec.well_formed) << slurp(logs.path() / "panic.log");
    EXPECT_EQ(rec.message.rfind(c.message_start, 0), 0u) << rec.message;
    EXPECT_EQ(rec.version, "1.2.10");
    EXPECT_NE(rec.backtrace.find("crash_probe"), std::string::npos) << rec.backtrace;
    // The standard-error line lands in the log file, exactly once.
    const std::string log = slurp(logs.path() / "velk.log");
    const std::string line = "[VELK][PANIC] " + rec.message + " @ " + rec.location + "\n";
    auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    // Searching from at + 1 skips the line just found. A second one would appear if the abort that
    // ends a terminate or crash::panic still reached on_fatal_signal.
    EXPECT_EQ(log.find("[VELK][PANIC]", at + 1), std::string::npos) << "reported twice:\n" << log;
    for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
      EXPECT_NE(entry.path().extension(), ".tmp") << "temporary record left: " << entry.path();
    }
  }
}

// Covers the three sources of a location: the caller's source_location for crash::panic, a fixed
// text for an exception and the program counter for a signal. One folder is enough, because each
// run replaces panic.log.
TEST(PanicHook, Locations) {
  TempDir logs;
  run_probe("panic", logs.path());
  Record rec = parse_record(slurp(logs.path() / "panic.log"));
  EXPECT_TRUE(is_file_line_column(rec.location, "crash_probe.cpp")) << rec.location;

  run_probe("throw", logs.path());
  EXPECT_EQ(parse_record(slurp(logs.path() / "panic.log")).location, "unknown");

  run_probe("segv", logs.path());
  EXPECT_EQ(parse_record(slurp(logs.path() / "panic.log")).location.rfind("pc 0x", 0), 0u);
}

TEST(PanicHook, SecondPanicReplacesTheRecordAndBothReachTheLog) {
  TempDir logs;
  run_probe("throw", logs.path());
  run_probe("panic", logs.path());
  const std::string record = slurp(logs.path() / "panic.log");
  EXPECT_EQ(record.rfind("PANIC: explicit panic\n", 0), 0u) << record;
  EXPECT_EQ(record.find("boom from probe"), std::string::npos) << "the first record is gone";
  const std::string log = slurp(logs.path() / "velk.log");
  const auto first = log.find("[VELK][PANIC] boom from probe @ unknown\n");
  const auto second = log.find("[VELK][PANIC] explicit panic @ ");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

// HOME points to a temporary folder, which keeps the run out of the real logs folder. With no log
// file set up, the report stays on the child's standard error, and the exact comparison shows that
// nothing else was printed there.
TEST(PanicHook, DefaultFolderIsTheLogsFolder) {
  TempDir home;
  auto out = run_probe("throw", {}, {{"HOME", home.path().string()}});
  EXPECT_EQ(out.stderr_text, "[VELK][PANIC] boom from probe @ unknown\n") << "no default terminate text";
  Record rec = parse_record(slurp(home.path() / ".velk" / "logs" / "panic.log"));
  EXPECT_TRUE(rec.well_formed);
  EXPECT_EQ(rec.message, "boom from probe");
}

TEST(PanicHook, NoPanicNoRecord) {
  TempDir logs;
  auto out = run_probe("fine", logs.path());
  EXPECT_EQ(out.code, 0);
  EXPECT_FALSE(std::filesystem::exists(logs.path() / "panic.log"));
}

TEST(PanicHook, LocationFormat) {
  auto here = std::source_location::current();
  EXPECT_EQ(velk::crash::format_location(here),
            std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" + std::to_string(here.column()));
}

}  // namespace
