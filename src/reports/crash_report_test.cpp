/*
 * Runs the crash reporter against a stub cloud and a temporary folder, and checks what reaches the
 * cloud, what is held back and which files are left behind. The fixture builds reporters whose
 * requests land in the stub, and the tests read them back together with install_id and panic.sent.
 * The report count and the once-flag live in the reporter object, so a test makes a new reporter
 * where it needs a new process. A report needs both the permission and the secrets before it can
 * go out.
 */
#include "reports/crash_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "testkit/stub_server.hpp"
#include "util/test_tempdir.hpp"

namespace velk::reports {
namespace {

using nlohmann::json;
using util::testing::ScopedEnv;
using util::testing::TempDir;

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call reads it. An existing file is replaced.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// An ASSERT may only stand in a function returning void; on failure it leaves this helper, not the
// calling test.
void set_mtime(const std::filesystem::path& path, long seconds) {
  utimbuf times{seconds, seconds};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

class CrashReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logs folder must exist first, because an ofstream creates no folders.
    std::filesystem::create_directories(dir_.path() / "logs");
    cloud_.script("POST", "/api/public/crash", testkit::json_reply({{"ok", true}}));
  }
  std::unique_ptr<CrashReporter> reporter(std::string base = {}) {
    return std::make_unique<CrashReporter>(CrashReporterConfig{
        dir_.path(), dir_.path() / "logs", base.empty() ? cloud_.base_url() : base, std::chrono::seconds(5)});
  }
  // A reporter that is allowed and knows the stored secrets.
  std::unique_ptr<CrashReporter> ready(std::string base = {}) {
    auto r = reporter(std::move(base));
    r->set_allowed(true);
    r->bind_secrets([] { return std::vector<std::string>{"canary-vault-secret"}; });
    return r;
  }
  std::vector<testkit::RecordedRequest> sent() const { return cloud_.requests_to("/api/public/crash"); }

  TempDir dir_;
  testkit::StubServer cloud_;
};

TEST_F(CrashReporterTest, SendsOneRedactedReportWithItsSevenFields) {
  ScopedEnv home("HOME", "/home/demo");
  write(dir_.path() / "logs" / "velk.log",
        "[VELK][LLM] key canary-vault-secret in use\n[VELK] mail from ada@example.org in /home/demo/inbox\n");
  auto r = ready();
  // The bearer token is not among the bound secrets, so the message tests the pattern rules; the
  // stack carries a bound secret.
  EXPECT_EQ(r->send_report("error", "failed: Bearer abc123 at /home/demo/x", "stack with canary-vault-secret"),
            SendOutcome::sent);
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_FALSE(request.has_header("authorization"));
  // The keys in their order, all texts, nothing private left.
  const json body = request.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_string()) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"install", "kind", "log", "message", "os", "stack", "version"}));
  EXPECT_EQ(body["kind"], "error");
  EXPECT_EQ(body["message"], "failed: Bearer *** at ~/x");
  EXPECT_EQ(body["stack"], "stack with ***");
  EXPECT_EQ(body["log"], "[VELK][LLM] key *** in use\n[VELK] mail from <email> in ~/inbox");
  // The temporary folder has no install_id yet, so a new id of 32 digits is made.
  EXPECT_EQ(body["install"].get<std::string>().size(), 32u);
  EXPECT_EQ(request.body.find("canary-vault-secret"), std::string::npos);
}

TEST_F(CrashReporterTest, CutsTheFieldsAfterRedactingThem) {
  std::string line, log, message, stack;
  // A line has 300 characters, and 120 of them with 119 newlines make 36,119, so the log passes
  // both its limits. The message has 3,000 characters against a limit of 2,000.
  for (int i = 0; i < 100; ++i) line += "ab ";
  for (int i = 0; i < 130; ++i) log += line + "\n";
  for (int i = 0; i < 1000; ++i) message += "ab ";
  for (int i = 0; i < 13'000; ++i) stack += "\xC3\xB6";  // ö, two bytes each
  write(dir_.path() / "logs" / "velk.log", log);
  auto r = ready();
  const auto report = r->build("panic", message, stack, {});
  ASSERT_TRUE(report);
  // The last 120 lines, then their last 24,000 characters.
  std::string tail;
  for (int i = 0; i < 120; ++i) tail += (i ? "\n" : "") + line;
  EXPECT_EQ((*report)["log"], tail.substr(tail.size() - 24'000));
  EXPECT_EQ((*report)["message"], message.substr(0, 2'000));
  // 13,000 characters go in and 12,000 stay, which is 24,000 bytes here; a limit on bytes would
  // keep only half of them.
  EXPECT_EQ((*report)["stack"], stack.substr(0, 24'000));
  EXPECT_FALSE(r->build("panic", " \n", "x", {}));
}

TEST_F(CrashReporterTest, WhatIsNeverSent) {
  {
    auto off = reporter();
    // With secrets bound, only the missing permission can be the reason for the outcome.
    off->bind_secrets([] { return std::vector<std::string>{}; });
    EXPECT_EQ(off->send_report("error", "boom", ""), SendOutcome::not_allowed);
  }
  {
    // The stored secrets are unknown: the report cannot be redacted.
    auto unbound = reporter();
    unbound->set_allowed(true);
    EXPECT_EQ(unbound->send_report("error", "boom", ""), SendOutcome::unredactable);
    // nullopt says that the secrets could not be read. An empty list says that there are none, and
    // then a report may go out.
    unbound->bind_secrets([] { return std::nullopt; });
    EXPECT_EQ(unbound->send_report("error", "boom", ""), SendOutcome::unredactable);
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(CrashReporterTest, FiveReportsPerProcessAndBlankMessagesDoNotCount) {
  auto r = ready();
  // Were the blank message counted, the last of the five sends below would already be over the
  // limit.
  EXPECT_EQ(r->send_report("error", " \n\t", "x"), SendOutcome::empty_message);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r->send_report("error", "boom " + std::to_string(i), ""), SendOutcome::sent);
  EXPECT_EQ(r->send_report("error", "sixth", ""), SendOutcome::over_limit);
  EXPECT_EQ(sent().size(), 5u);
}

TEST_F(CrashReporterTest, OutcomesOfTheCloudAndTheAddress) {
  testing::internal::CaptureStderr();
  {
    auto r = ready(cloud_.base_url() + "//");
    // This handler takes the place of the reply scripted in SetUp. A 404 counts as refused, no
    // connection at all as failed.
    cloud_.on("POST", "/api/public/crash", [](const auto&) { return testkit::json_reply({{"error", "nope"}}, 404); });
    EXPECT_EQ(r->send_report("setup", "sandbox set-up failed", ""), SendOutcome::refused);
    auto nobody = ready("http://127.0.0.1:9");
    EXPECT_EQ(nobody->send_report("error", "boom", ""), SendOutcome::failed);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(sent().size(), 1u);  // the address without its trailing slashes
  EXPECT_NE(log.find("[VELK][CRASH] Bericht abgelehnt: HTTP 404\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[VELK][CRASH] Bericht nicht gesendet: "), std::string::npos) << log;
}

TEST_F(CrashReporterTest, InstallId) {
  const auto file = dir_.path() / "install_id";
  auto r = reporter();
  const std::string made = r->install_id();
  EXPECT_EQ(made.size(), 32u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read(file), made);
  // The second call reads the file back instead of making a new id.
  EXPECT_EQ(r->install_id(), made);
  write(file, "  0123456789ABCDEF!  \n");  // 16 characters after trimming: used as they are
  // Upper case and the "!" show that a stored id is not checked for hex digits.
  EXPECT_EQ(r->install_id(), "0123456789ABCDEF!");
  write(file, "123456789012345");  // 15: replaced
  const std::string fresh = r->install_id();
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(read(file), fresh);
}

TEST(PanicRecord, MessageAndDetails) {
  struct Case {
    std::string record, message, details;
  };
  // In the first record only the PANIC: and LOCATION: lines make the message, so the second line
  // of the panic text and VERSION: drop out. The other two have no such lines: the text before
  // BACKTRACE: is taken, and that word splits the record even in the middle of a line.
  const Case cases[] = {
      {"PANIC: boom\nsecond line of it\nLOCATION: a.cpp:1:2\nVERSION: 1.2.10\nBACKTRACE:\n f1\n f2\n\n",
       "PANIC: boom\nLOCATION: a.cpp:1:2", "f1\n f2"},
      {"  something odd happened \n", "something odd happened", ""},
      {"no lines BACKTRACE: frames", "no lines", "frames"},
  };
  for (const auto& c : cases) {
    const PanicRecord r = read_panic_record(c.record);
    EXPECT_EQ(r.message, c.message) << c.record;
    EXPECT_EQ(r.details, c.details) << c.record;
  }
}

TEST_F(CrashReporterTest, ARecordedPanicIsOfferedOnce) {
  const auto record = dir_.path() / "logs" / "panic.log";
  const auto marker = dir_.path() / "logs" / "panic.sent";
  struct Case {
    std::optional<std::string> marker;
    bool sends;
  };
  // The record's time is 1,700,000,000. An equal or later marker holds it back, one a second
  // earlier lets it go, and a marker that is missing or holds no number does not stop it.
  const Case cases[] = {{"1700000000", false}, {"1699999999", true}, {"+1699999999 ", true},
                        {"garbage", true},     {std::nullopt, true}, {"1800000000", false}};
  for (const auto& c : cases) {
    write(record, "PANIC: boom\nLOCATION: pc 0x1\nVERSION: 1.2.10\nBACKTRACE:\nframe\n");
    // Set after the write, which would otherwise leave the current time on the file.
    set_mtime(record, 1'700'000'000);
    std::filesystem::remove(marker);
    if (c.marker) write(marker, *c.marker);
    // The stub keeps the requests of all cases, so each case compares with the count before it.
    const std::size_t before = sent().size();
    auto r = ready();
    EXPECT_EQ(r->send_pending_panic(), c.sends) << c.marker.value_or("(none)");
    EXPECT_EQ(sent().size(), before + (c.sends ? 1 : 0));
    if (c.sends) {
      // The marker holds the record's own modification time, not the time of sending.
      EXPECT_EQ(read(marker), "1700000000");
      EXPECT_EQ(sent().back().json()["message"], "PANIC: boom\nLOCATION: pc 0x1");
      EXPECT_EQ(sent().back().json()["kind"], "panic");
    }
    // Once per process, whatever happens later.
    std::filesystem::remove(marker);
    // With the marker gone the record would be due again, so only the once-flag can hold it back.
    // The flag is set even in the cases that sent nothing.
    EXPECT_FALSE(r->send_pending_panic());
  }
}

TEST_F(CrashReporterTest, APanicWhileReportsAreOffOrUnredactableWaits) {
  const auto record = dir_.path() / "logs" / "panic.log";
  write(record, "PANIC: boom\n");
  auto r = reporter();
  EXPECT_FALSE(r->send_pending_panic());  // off
  r->set_allowed(true);
  EXPECT_FALSE(r->send_pending_panic());  // no secrets to redact with yet
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs" / "panic.sent"));
  EXPECT_TRUE(sent().empty());
  // Off again, now with secrets bound: the setting alone must stop the report.
  r->set_allowed(false);
  r->bind_secrets([] { return std::vector<std::string>{}; });
  EXPECT_FALSE(r->send_pending_panic());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs" / "panic.sent"));
  r->set_allowed(true);
  // Succeeds only because none of the three earlier calls set the once-flag.
  EXPECT_TRUE(r->send_pending_panic());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "logs" / "panic.sent"));
  // The 404 of the cloud still moves the marker on.
  write(record, "PANIC: again\n");
  // The first send stored the real time of the earlier write, so this record needs a time beyond
  // it to count as newer.
  set_mtime(record, 2'000'000'000);
  cloud_.on("POST", "/api/public/crash", [](const auto&) { return testkit::json_reply({}, 404); });
  auto next = ready();
  EXPECT_FALSE(next->send_pending_panic());
  EXPECT_EQ(read(dir_.path() / "logs" / "panic.sent"), "2000000000");
}

}  // namespace
}  // namespace velk::reports
