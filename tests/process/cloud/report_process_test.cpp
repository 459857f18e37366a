// Crash and problem reports in the running program: a crash of the core leaves its record, the
// next run sends it redacted to a stub cloud only once the user allows crash reports; the window's
// report_error; a problem report whose preview is exactly what the stub cloud receives; and the
// system settings page and the third-party notices handed to the desktop.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

// Texts no report may carry.
constexpr const char* kCanaryKey = "canary-mistral-key-0042";
constexpr const char* kCanaryMail = "ada.lovelace@example.org";
constexpr const char* kMeasured[] = {"\"created\": ", "\"ram_available_gb\": ", "\"ms\": ", "\"processes\": "};

class ReportProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-reports", true));
    cloud_.on("POST", "/api/public/crash", [](const testkit::RecordedRequest&) { return testkit::json_reply({}); });
    cloud_.on("POST", "/api/app/report", [this](const testkit::RecordedRequest&) {
      return testkit::json_reply(report_answer_, report_status_);
    });
    cloud_.serve_account();
    env_.push_back("VELK_CLOUD_URL=" + cloud_.base_url());
    env_.push_back("VELK_CLOUD_TIME_PERCENT=1");
    // The desktop's opener and the sound mixer record what they were asked to open.
    for (const char* program : {"xdg-open", "pavucontrol"}) {
      const auto script = home_ / "bin" / program;
      std::ofstream(script) << "#!/bin/sh\nprintf '%s %s\\n' \"" << program << "\" \"$*\" >> \""
                            << (home_ / "opened.txt").string() << "\"\n";
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
  }
  std::optional<Page> start(pid_t* pid = nullptr) {
    const std::size_t printed = read(stdout_path()).size();
    pid_t started = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    if (started <= 0) return std::nullopt;
    if (pid) *pid = started;
    return page_address(printed);
  }
  // Log lines holding the canaries and the home path, as a careless subsystem might write them.
  void write_private_log_lines() {
    std::ofstream(log_path(), std::ios::app) << "[VELK][TEST] key " << kCanaryKey << " for " << kCanaryMail << " in "
                                             << (home_ / "secret-project").string() << "\n";
  }
  std::vector<testkit::RecordedRequest> crash_reports() const { return cloud_.requests_to("/api/public/crash"); }
  static void expect_private_free(const std::string& text, const std::string& home) {
    for (const std::string& canary : {std::string(kCanaryKey), std::string(kCanaryMail), home})
      EXPECT_EQ(text.find(canary), std::string::npos) << canary << " in " << text.substr(0, 2000);
  }

  // The details without the lines that measure the moment (the time, free memory, the sandbox
  // self-check's duration and process count) and without their final line end.
  static std::string steady_part(const std::string& details) {
    std::string out;
    std::istringstream lines(details);
    for (std::string line; std::getline(lines, line);) {
      const bool measured = std::any_of(std::begin(kMeasured), std::end(kMeasured), [&](const char* key) {
        return line.find(key) != std::string::npos;
      });
      if (!measured) out += line + "\n";
    }
    if (!out.empty()) out.pop_back();
    return out;
  }

  testkit::CloudLinkStub cloud_;
  json report_answer_ = {{"id", 4711}};
  int report_status_ = 200;
};

TEST_F(ReportProcess, ACrashIsSentAtTheNextStartOnlyOnceTheUserAllowsIt) {
  // A run that crashes: the core gets a fatal signal.
  pid_t pid = -1;
  auto page = start(&pid);
  ASSERT_TRUE(page);
  invoke(*page, "set_settings", {{"patch", {{"api_keys", {{"mistral", kCanaryKey}}}}}});
  write_private_log_lines();
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);
  int status = 0;
  ASSERT_TRUE(testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  const auto record = home_ / ".velk" / "logs" / "panic.log";
  ASSERT_NE(read(record).find("PANIC: fatal signal SIGSEGV"), std::string::npos) << read(record);

  // The next run with crash reports off (the default): nothing leaves, report_error included.
  page = start(&pid);
  ASSERT_TRUE(page);
  EXPECT_TRUE(invoke(*page, "report_error", {{"message", "TypeError: x is undefined"}, {"stack", "at f"}}).is_null());
  EXPECT_TRUE(invoke(*page, "get_settings")["crash_reports"] == false);
  EXPECT_TRUE(crash_reports().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ / ".velk" / "logs" / "panic.sent"));

  // The user allows crash reports: the recorded panic goes out once, redacted.
  write_private_log_lines();
  invoke(*page, "set_settings", {{"patch", {{"crash_reports", true}}}});
  ASSERT_TRUE(testing::wait_until([&] { return crash_reports().size() == 1; }, 30s));
  const json panic = crash_reports()[0].json();
  EXPECT_EQ(panic["kind"], "panic");
  EXPECT_NE(panic["message"].get<std::string>().find("PANIC: fatal signal SIGSEGV"), std::string::npos) << panic;
  EXPECT_NE(panic["log"].get<std::string>().find("[VELK][TEST] key *** for <email> in ~/secret-project"),
            std::string::npos)
      << panic["log"];
  expect_private_free(crash_reports()[0].body, home_.string());
  ASSERT_TRUE(testing::wait_until([&] { return !read(home_ / ".velk" / "logs" / "panic.sent").empty(); }));

  // The window's own failures now go out too, redacted.
  invoke(*page, "report_error",
         {{"message", std::string("render failed for ") + kCanaryMail}, {"stack", "at " + home_.string() + "/app.js"}});
  ASSERT_TRUE(testing::wait_until([&] { return crash_reports().size() == 2; }, 30s));
  const json error = crash_reports()[1].json();
  EXPECT_EQ(error["kind"], "error");
  EXPECT_EQ(error["message"], "render failed for <email>");
  EXPECT_EQ(error["stack"], "at ~/app.js");
  expect_private_free(crash_reports()[1].body, home_.string());

  // A second crash, now with crash reports allowed: the next start sends it by itself, once.
  const std::string marker = read(home_ / ".velk" / "logs" / "panic.sent");
  // panic.sent holds whole seconds: the new record must be younger than the one already sent.
  ASSERT_TRUE(testing::wait_until([&] { return std::time(nullptr) > std::stoll(marker); }, 5s));
  ASSERT_EQ(::kill(pid, SIGABRT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s));
  ASSERT_NE(read(record).find("PANIC: fatal signal SIGABRT"), std::string::npos) << read(record);
  page = start(&pid);
  ASSERT_TRUE(page);
  ASSERT_TRUE(testing::wait_until([&] { return crash_reports().size() == 3; }, 30s));
  EXPECT_NE(crash_reports()[2].json()["message"].get<std::string>().find("SIGABRT"), std::string::npos);
  ASSERT_TRUE(testing::wait_until([&] { return read(home_ / ".velk" / "logs" / "panic.sent") != marker; }));
  EXPECT_NE(read(log_path()).find("[VELK][CRASH] Bericht gesendet (panic)"), std::string::npos);
  invoke(*page, "report_error", {{"message", "after the start"}, {"stack", ""}});
  ASSERT_TRUE(testing::wait_until([&] { return crash_reports().size() == 4; }, 30s));
  EXPECT_EQ(crash_reports()[3].json()["kind"], "error");
}

TEST_F(ReportProcess, TheCloudReceivesExactlyTheProblemReportPreview) {
  auto page = start();
  ASSERT_TRUE(page);
  invoke(*page, "set_settings", {{"patch", {{"api_keys", {{"mistral", kCanaryKey}}}, {"language", "fr"}}}});
  const std::string text = std::string("  Since the update my key ") + kCanaryKey + " fails; write to " + kCanaryMail +
                           ", see " + (home_ / "notes.txt").string() + "  ";

  // Not signed in: the report is built but nothing is sent.
  EXPECT_EQ(invoke(*page, "problem_report_send", {{"text", text}}, 422)["error"],
            "Connectez-vous d’abord sous Paramètres → VELK Cloud.");
  EXPECT_EQ(cloud_.count("/api/app/report"), 0u);

  ASSERT_EQ(invoke(*page, "cloud_login"), cloud_.base_url() + "/verify");
  ASSERT_TRUE(testing::wait_until([&] { return invoke(*page, "cloud_status")["logged_in"] == true; }));
  write_private_log_lines();

  const json preview = invoke(*page, "problem_report_preview", {{"text", text}});
  EXPECT_EQ(preview["text"], "Since the update my key *** fails; write to <email>, see ~/notes.txt");
  const std::string details = preview["details"];
  EXPECT_EQ(details.substr(0, 20), "=== system.json ===\n");
  EXPECT_NE(details.find("=== settings.json ===\n"), std::string::npos);
  EXPECT_NE(details.find("=== velk.log (last 300 lines) ===\n"), std::string::npos);
  EXPECT_NE(details.find("[VELK][TEST] key *** for <email> in ~/secret-project"), std::string::npos);
  expect_private_free(preview.dump(), home_.string());
  EXPECT_EQ(preview.dump().find(cloud_.account().token), std::string::npos);

  EXPECT_EQ(invoke(*page, "problem_report_send", {{"text", text}}), 4711);
  const auto sent = cloud_.requests_to("/api/app/report");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(cloud_.authorized(sent[0]));
  const json body = sent[0].json();
  EXPECT_EQ(body["text"], preview["text"]);
  // The send builds the report anew: only the live measurements of the system description and log
  // lines written meanwhile may differ from the preview.
  EXPECT_TRUE(steady_part(body["details"]).starts_with(steady_part(details))) << body["details"];
  EXPECT_EQ(body["lang"], "fr");
  EXPECT_EQ(body["source"], "pc");
  expect_private_free(sent[0].body, home_.string());

  // The cloud's refusal reaches the window as the cloud wrote it.
  report_status_ = 400;
  report_answer_ = {{"error", "report too long"}};
  EXPECT_EQ(invoke(*page, "problem_report_send", {{"text", "x"}}, 422)["error"], "report too long");
}

TEST_F(ReportProcess, SystemSettingsPagesAndTheNotices) {
  auto page = start();
  ASSERT_TRUE(page);
  EXPECT_TRUE(invoke(*page, "open_system_settings", {{"kind", "microphone"}}).is_null());
  for (const char* kind : {"Sound", "privacy", ""})
    EXPECT_EQ(invoke(*page, "open_system_settings", {{"kind", kind}}, 422)["error"], "unknown settings page") << kind;
  EXPECT_TRUE(invoke(*page, "open_third_party_notices").is_null());
  const auto notices = std::filesystem::path(VELK_BINARY).parent_path() / "THIRD_PARTY_NOTICES.txt";
  ASSERT_TRUE(testing::wait_until([&] {
    const std::string opened = read(home_ / "opened.txt");
    return opened.find("pavucontrol --tab=4\n") != std::string::npos &&
           opened.find("xdg-open " + notices.string() + "\n") != std::string::npos;
  })) << read(home_ / "opened.txt");
  EXPECT_EQ(read(home_ / "opened.txt").find("--tab=3"), std::string::npos);
  // The notices name what the program links and what its window bundles.
  const std::string text = read(notices);
  for (const char* package : {"libcurl4", "libsodium23", "react "}) EXPECT_NE(text.find(package), std::string::npos) << package;
}

}  // namespace
}  // namespace velk::app
