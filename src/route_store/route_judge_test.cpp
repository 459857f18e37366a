/*
 * Exercises the judge log against a file in a temporary folder, reading back the raw bytes. One
 * test checks the fields and key order of the lines, the other the exact size at which trimming
 * starts and which lines survive it. The log path is process-wide state, so the fixture sets it
 * before each test and clears it afterwards.
 */
#include "route_store/route_judge.hpp"

#include "util/test_tempdir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace velk::route_judge {
namespace {

class RouteJudgeTest : public ::testing::Test {
 protected:
  void SetUp() override { set_file_path(dir.path() / "route_judge.jsonl"); }
  void TearDown() override { set_file_path(std::nullopt); }
  std::string read() {
    std::ifstream in(file_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  util::testing::TempDir dir;
};

TEST_F(RouteJudgeTest, JudgementAndOutcomeLines) {
  log_judgement("17-0", "long", "a\nb\n", std::make_pair(std::uint8_t{2}, std::string("code")),
                Verdict{"code", "", "needs tests", 2}, "m/judge", 812);
  log_judgement("17-1", "ultra", "", std::nullopt, std::nullopt, "m/judge", 8000);
  // The empty id makes this call write nothing, so four calls leave three lines.
  log_escalation("", "completed", 2, "m", 0, 3);
  log_escalation("17-0", "completed", 2, "m", 1, 9);
  std::string text = read();
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  // Collects only text that ends in a newline, so a last line without its terminator would show up
  // as a missing entry.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["chars"], 4);
  EXPECT_EQ(lines[0]["lines"], 2);
  EXPECT_EQ(lines[0]["judge"], (nlohmann::json{{"kind", "code"}, {"model", ""}, {"reason", "needs tests"}, {"tier", 2}}));
  EXPECT_EQ(lines[0]["rules"], (nlohmann::json{{"kind", "code"}, {"tier", 2}}));
  EXPECT_TRUE(lines[1]["judge"].is_null());
  EXPECT_EQ(lines[1]["lines"], 0);
  EXPECT_EQ(lines[2]["escalations"], 1);
  // Keys in byte order, compact, local time with a numeric offset.
  std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(first.starts_with("{\"at\":\"")) << first;
  EXPECT_LT(first.find("\"chars\""), first.find("\"id\""));
  EXPECT_LT(first.find("\"judge_model\""), first.find("\"lines\""));
  std::string at = lines[0]["at"];
  // Date and time take 19 characters and the offset 6, hence at least 25, with the sign sixth from
  // the end.
  EXPECT_TRUE(at.size() >= 25 && (at[at.size() - 6] == '+' || at[at.size() - 6] == '-')) << at;
}

TEST_F(RouteJudgeTest, HalvesAboveTwoMebibytes) {
  // width includes the newline, so the file is exactly lines * width bytes.
  auto fill = [&](std::size_t lines, std::size_t width) {
    std::ofstream out(file_path(), std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < lines; ++i) out << std::string(width - 1, char('a' + i % 26)) << "\n";
  };
  // Exactly 2 MiB: no trimming.
  fill(2048, 1024);
  // 2048 * 1024 is exactly kTrimAbove, which is still within the limit; the 8 extra bytes are
  // {"n":1} and its newline.
  append(nlohmann::json{{"n", 1}});
  EXPECT_EQ(read().size(), 2'097'152u + 8u);
  // One byte more: the newer half stays (5 lines keep the last 3), then the new line follows.
  {
    std::ofstream out(file_path(), std::ios::binary | std::ios::trunc);
    // The first line takes 2'097'153 - 40 bytes with its newline and the other four take 10 each,
    // one byte over the limit in total.
    for (int i = 0; i < 5; ++i) out << std::string(i == 0 ? 2'097'153 - 4 * 10 - 1 : 9, char('a' + i)) << "\n";
  }
  ASSERT_GT(std::filesystem::file_size(file_path()), kTrimAbove);
  append(nlohmann::json{{"n", 2}});
  EXPECT_EQ(read(), std::string(9, 'c') + "\n" + std::string(9, 'd') + "\n" + std::string(9, 'e') + "\n{\"n\":2}\n");
}

}  // namespace
}  // namespace velk::route_judge
