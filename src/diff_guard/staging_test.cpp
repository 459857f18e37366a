#include "diff_guard/staging.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "i18n/i18n.hpp"
#include "util/test_tempdir.hpp"

namespace velk::diff_guard {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DiffLines, ComparesLineByLine) {
  struct Case {
    std::string old_text, new_text;
    std::vector<DiffLine> expected;
  };
  const Case cases[] = {
      {"a\nb\n", "a\nc\n",
       {{"equal", "a", 1, 1}, {"delete", "b", 2, std::nullopt}, {"insert", "c", std::nullopt, 2}}},
      {"x\r\n", "x\n", {{"equal", "x", 1, 1}}},
      {"", "one\ntwo", {{"insert", "one", std::nullopt, 1}, {"insert", "two", std::nullopt, 2}}},
      {"a\nb\nc\n", "a\nc\n", {{"equal", "a", 1, 1}, {"delete", "b", 2, std::nullopt}, {"equal", "c", 3, 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(diff_lines(c.old_text, c.new_text), c.expected) << c.old_text;
}

TEST(StagedFileValue, KeepsTheWindowsKeysInOrderWithNulls) {
  StagedFile f;
  f.id = "stage-1";
  f.filename = "a.txt";
  f.diff_lines = diff_lines("a\nb\n", "a\nc\n");
  f.raw = "hidden";
  auto v = staged_file_to_value(f);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "relative_path", "extension", "size_bytes", "timestamp",
                                            "is_new", "is_blocked", "block_reason", "is_binary", "preview_snippet",
                                            "old_content", "new_content", "diff_lines", "lines_added",
                                            "lines_removed"}));
  EXPECT_TRUE(v["block_reason"].is_null());
  EXPECT_TRUE(v["diff_lines"][1]["new_line_num"].is_null());
  EXPECT_EQ(v["diff_lines"][2]["new_line_num"], 2);
}

TEST(RelativePath, RefusesWhatWouldLeaveTheWorkspace) {
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_EQ(check_relative_path(""), "The target path must not be empty.");
  EXPECT_NE(check_relative_path("/etc/passwd")->find("absolute path “/etc/passwd”"), std::string::npos);
  EXPECT_NE(check_relative_path("a/../../x")->find("contains “..”"), std::string::npos);
  for (const char* bad : {"CON", "a/nul.txt", "dot.", "x?y", "a/b "}) EXPECT_TRUE(check_relative_path(bad)) << bad;
  for (const char* good : {"a.zip", "dir/sub/file.txt", "con-test.txt"}) EXPECT_FALSE(check_relative_path(good)) << good;
}

TEST(Staging, ListsNewestFirstExportsAndRejects) {
  util::testing::TempDir dir;
  Staging staging;
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_TRUE(staging.list().empty());
  StagedFile first = stage_bytes(staging, "one.zip", "1", dir.path(), {".exe"});
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  StagedFile second = stage_bytes(staging, "two.zip", "22", dir.path(), {".exe"});
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  StagedFile blocked = stage_bytes(staging, "tool.EXE", "MZ", dir.path(), {".exe"});
  auto listed = staging.list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, blocked.id);
  EXPECT_EQ(listed[2].id, first.id);
  EXPECT_TRUE(first.is_new && first.is_binary && !first.is_blocked);
  EXPECT_EQ(first.id.rfind("stage-", 0), 0u);

  auto refused = staging.export_staged(blocked.id, dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Blocked file.");
  EXPECT_EQ(staging.list().size(), 3u);

  std::promise<bool> decision;
  auto answer = decision.get_future();
  StagedFile waiting;
  waiting.id = "stage-w";
  waiting.filename = "w.txt";
  waiting.relative_path = "sub/w.txt";
  waiting.new_content = "hello";
  waiting.timestamp = "0";
  staging.add(waiting, std::move(decision));
  auto exported = staging.export_staged("stage-w", dir.path());
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(slurp(dir.path() / "sub" / "w.txt"), "hello");
  EXPECT_TRUE(answer.get());
  EXPECT_NE(exported->message.find("“w.txt” was reviewed and copied to"), std::string::npos);
  auto again = staging.export_staged("stage-w", dir.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The file stage-w is no longer waiting for approval.");

  EXPECT_TRUE(staging.reject(second.id));
  EXPECT_FALSE(staging.reject(second.id));
  EXPECT_EQ(staging.list().size(), 2u);
}

TEST(Staging, TraversalIsRefusedAndNothingWritten) {
  util::testing::TempDir dir;
  Staging staging;
  i18n::set_current_language(i18n::Lang::en);
  StagedFile f;
  f.id = "stage-t";
  f.relative_path = "../escape.txt";
  f.new_content = "x";
  staging.add(f);
  auto r = staging.export_staged("stage-t", dir.path() / "ws");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("contains “..”"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.txt"));
  EXPECT_EQ(staging.list().size(), 1u);
}

}  // namespace
}  // namespace velk::diff_guard
