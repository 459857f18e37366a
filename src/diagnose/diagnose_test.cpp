/*
 * Runs the report against a temporary folder and reads the results back. The fixture fills the
 * inputs with small JSON values and points both folders into the temporary one, while each test
 * writes just the log files it needs. Archives are checked by unpacking them with libarchive,
 * independently of the writing code. Environment variables that affect the output are set for the
 * length of a test, so results do not depend on the machine.
 */
#include "diagnose/diagnose.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "util/test_tempdir.hpp"

namespace velk::diagnose {
namespace {
namespace fs = std::filesystem;

// name → content of every entry of a ZIP archive.
std::map<std::string, std::string> unzip(const std::string& bytes) {
  // Keyed by name, so two entries of the same name would collapse into one and the size comparison
  // in the archive test would fail.
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The buffer is sized from the entry's header, so this relies on the writer having stored the
    // size there.
    std::string content(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, content.data(), content.size());
    out[archive_entry_pathname(e)] = content;
  }
  archive_read_free(a);
  return out;
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the logs folder but no log in it; a test that writes none gets a report of the two
    // JSON files.
    fs::create_directories(dir_.path() / "logs");
    in_.logs_dir = dir_.path() / "logs";
    in_.data_dir = dir_.path();
    in_.app = {{"name", "VELK"}, {"data_dir", "/home/alice/.velk"}};
    in_.runtime = {{"engine", "wsl"}};
    in_.sandbox = {{"state", "ready"}, {"provisioned", true}};
    in_.settings = {{"language", "de"}};
    in_.agent_status = "idle";
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  util::testing::TempDir dir_;
  ReportInputs in_;
};

TEST_F(Report, FilesOrderAndCleaning) {
  // Set before report runs, so the home path in the inputs is known as the user's own and comes
  // out as "~".
  util::testing::ScopedEnv home("HOME", "/home/alice");
  util::testing::ScopedEnv user("USER", "alice");
  write("logs/velk.log", "start /home/alice/.velk key=sk-secretsecretsecret\n");
  write("route_judge.jsonl", "{}\n");
  auto files = report(in_, false);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"system.json", "settings.json", "logs/velk.log"}))
      << "no panic.log, no task data";
  // Checks the path and the key in one line, and that the text around them is kept.
  EXPECT_EQ(files[2].content, "start ~/.velk key=***\n");
  auto system = nlohmann::json::parse(files[0].content);
  std::vector<std::string> keys;
  for (auto it = system.begin(); it != system.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "app", "arch", "created", "desktop", "hardware", "local_ai", "os",
                                            "runtime", "sandbox"}));
  EXPECT_EQ(system["app"]["data_dir"], "~/.velk");
  EXPECT_TRUE(files[0].content.find("\n  \"agent\": {") != std::string::npos) << files[0].content;
  // The fixture gives "state" first, so this order can only come from sorting.
  EXPECT_LT(files[0].content.find("\"provisioned\""), files[0].content.find("\"state\"")) << "keys sorted at every depth";

  // The second report has all three parts: JSON, then logs, then task data. The new log therefore
  // lands just before the last file.
  write("logs/panic.log", "boom\n");
  auto with_tasks = report(in_, true);
  EXPECT_EQ(with_tasks.back().name, "route_judge.jsonl");
  EXPECT_EQ(with_tasks[with_tasks.size() - 2].name, "logs/panic.log");
}

TEST_F(Report, TailsAndSizes) {
  std::string big(5 * 1048576, 'x');
  // The file has 5242880 bytes and the tail 4194304, so index 1048576 is the first byte kept. 0xC3
  // opens a two-byte character, but an 'x' follows, which makes it invalid.
  big[big.size() - kLogTail] = '\xc3';  // a character cut at the start of the tail
  write("big.log", big);
  auto tail = read_tail(dir_.path() / "big.log", kLogTail);
  ASSERT_TRUE(tail.has_value());
  EXPECT_TRUE(tail->starts_with("\xEF\xBF\xBDx")) << "U+FFFD for the broken byte";
  EXPECT_FALSE(read_tail(dir_.path() / "missing.log", 10).has_value());
  auto list = file_list({{"a", std::string(1024, 'a')}, {"b", std::string(1025, 'b')}, {"c", ""}});
  EXPECT_EQ(list, (std::vector<std::string>{"a (1 KB)", "b (2 KB)", "c (0 KB)"}));
}

TEST_F(Report, ArchiveHoldsEveryFileStored) {
  write("logs/velk.log", "line\n");
  auto files = report(in_, false);
  const fs::path target = dir_.path() / "diag.zip";
  // Written first to show that save truncates: leftover bytes would otherwise remain if the new
  // archive were shorter.
  write("diag.zip", "old content that is replaced");
  ASSERT_TRUE(save(target, files).has_value());
  std::ifstream zip(target, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(zip)), {});
  auto entries = unzip(bytes);
  ASSERT_EQ(entries.size(), files.size());
  EXPECT_EQ(entries["logs/velk.log"], "line\n");
  // The JSON text can be found in the raw archive bytes only because the entries are not
  // compressed.
  EXPECT_NE(bytes.find("\"arch\": \"x86_64\""), std::string::npos) << "stored, not compressed";
  EXPECT_FALSE(save(dir_.path() / "no" / "such" / "folder.zip", files).has_value()) << "no folder is created";
}

TEST(Timestamp, Rfc3339WithOffset) {
  util::testing::ScopedEnv tz("TZ", "Europe/Berlin");
  ::tzset();
  std::string t = local_timestamp();
  // 19 characters of date and time plus 6 of offset.
  ASSERT_EQ(t.size(), 25u) << t;
  EXPECT_EQ(t[10], 'T');
  // The test uses the real clock, so both winter and summer time must pass.
  EXPECT_TRUE(t.ends_with("+01:00") || t.ends_with("+02:00")) << t;
}

}  // namespace
}  // namespace velk::diagnose
