/*
 * Checks that private values are gone from a problem report, that its size limits count
 * characters, and how the cloud's body is built and its answers are read. The fixture supplies
 * settings with known secrets and a log path in a temporary folder. A test that needs a log writes
 * the file before it gathers the report; otherwise that part stays empty.
 */
#include "reports/problem_report.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "util/test_tempdir.hpp"
#include "util/version.hpp"

namespace velk::reports {
namespace {

using nlohmann::json;
using util::testing::ScopedEnv;
using util::testing::TempDir;

class ProblemReportTest : public ::testing::Test {
 protected:
  // short_pin lies under a secret key but has only five characters, one too few to be taken. The
  // session token is not in the settings and comes in through more_secrets.
  ProblemSources sources(std::vector<diagnose::DiagnosisFile> diagnosis) {
    ProblemSources s;
    s.settings = {{"mail_password", "mailpw88"},
                  {"api_keys", {{"openai", "canary-openai-key"}}},
                  {"short_pin", "12345"},
                  {"language", "de"}};
    s.diagnosis = std::move(diagnosis);
    s.log_file = dir_.path() / "velk.log";
    s.more_secrets = {"cloud-session-token"};
    return s;
  }
  TempDir dir_;
};

TEST_F(ProblemReportTest, NothingPrivateInTextOrDetails) {
  ScopedEnv home("HOME", "/home/demo");
  std::ofstream(dir_.path() / "velk.log") << "[VELK] login mailpw88 for ada@example.org\n[VELK] token=abc123 ok\n";
  const auto report = gather_problem_report(
      sources({{"logs/velk.log", "ignored"},
               {"system.json", "{\"home\": \"/home/demo\", \"session\": \"cloud-session-token\"}"},
               {"settings.json", "{\"language\": \"de\"}"}}),
      "  My key canary-openai-key and pin 12345 fail, write to me@example.org  ");
  EXPECT_EQ(report.text, "My key *** and pin 12345 fail, write to <email>");
  // The entries keep the order of the diagnosis list, and logs/velk.log is passed over.
  EXPECT_EQ(report.details,
            "=== system.json ===\n{\"home\": \"~\", \"session\": \"***\"}\n\n"
            "=== settings.json ===\n{\"language\": \"de\"}\n\n"
            "=== velk.log (last 300 lines) ===\n[VELK] login *** for <email>\n[VELK] token=*** ok\n");
  const std::string preview = preview_json(report).dump();
  EXPECT_EQ(preview.substr(0, 12), "{\"details\":\"");
  for (const char* canary : {"mailpw88", "canary-openai-key", "cloud-session-token", "example.org", "/home/demo"})
    EXPECT_EQ(preview.find(canary), std::string::npos) << canary;
}

TEST_F(ProblemReportTest, LongEntriesAreShortenedInTheMiddleAndTheWholeIsBounded) {
  std::string entry;
  // A blank at every seventh place keeps the letter runs to six, so redaction finds nothing to
  // replace.
  for (int i = 0; i < 20'000; ++i) entry += i % 7 == 0 ? ' ' : static_cast<char>('a' + i % 7);
  const auto report = gather_problem_report(sources({{"system.json", entry}}), "");
  EXPECT_EQ(report.text, "");
  // Of the 20,000 characters 16,000 stay, 10,666 from the start and 5,334 from the end. The notice
  // names the missing 4,000 and comes on top of the limit.
  const std::string expected = "=== system.json ===\n" + entry.substr(0, 10'666) +
                               "\n\xE2\x80\xA6[4000 characters truncated]\xE2\x80\xA6\n" + entry.substr(20'000 - 5'334);
  EXPECT_EQ(report.details.substr(0, expected.size()), expected);
  // Without the two entries the log heading comes first; without a log its tail is empty.
  EXPECT_EQ(gather_problem_report(sources({}), "x").details, "=== velk.log (last 300 lines) ===\n\n");
}

TEST_F(ProblemReportTest, DetailsAreCutTo56000Characters) {
  std::ofstream log(dir_.path() / "velk.log");
  // Each line is 83 times three characters, 249 with its newline, so 300 lines give 74,700 and the
  // details run far past their limit.
  for (int i = 0; i < 300 * 83; ++i) log << (i % 83 == 82 ? "ab\n" : "ab ");
  log.close();
  std::string big;
  for (int i = 0; i < 16'000; ++i) big += "\xC3\xA4";  // ä: characters, not bytes, count
  const auto report = gather_problem_report(sources({{"system.json", big}, {"settings.json", big}}), "");
  std::size_t chars = 0;
  // Counts each byte that does not continue a UTF-8 character, so an ä counts once.
  for (unsigned char c : report.details) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 56'000u);
}

TEST(ProblemReportCloud, BodyAndAnswers) {
  const json body = cloud_body({"text", "details"}, "fr");
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"details", "device", "lang", "source", "text", "version"}));
  EXPECT_EQ(body["source"], "pc");
  EXPECT_EQ(body["lang"], "fr");
  EXPECT_EQ(body["version"], std::string(util::version()));

  struct Case {
    int status;
    std::string body;
    std::expected<std::int64_t, std::string> answer;
  };
  // The status alone decides between number and error: an unusable id on 2xx is still a success
  // with 0. An error that is not a string becomes report_failed.
  const Case cases[] = {
      {200, R"({"id": 4711})", 4711},
      {201, R"({"id": "4711"})", 0},
      {200, "not json", 0},
      {200, R"({"id": 18446744073709551615})", 0},
      {400, R"({"error": "text too long"})", std::unexpected(std::string("text too long"))},
      {500, R"({"error": 5})", std::unexpected(std::string("report_failed"))},
      {502, "<html>", std::unexpected(std::string("report_failed"))},
  };
  for (const auto& c : cases) EXPECT_EQ(read_cloud_answer(c.status, c.body), c.answer) << c.status << " " << c.body;
}

}  // namespace
}  // namespace velk::reports
