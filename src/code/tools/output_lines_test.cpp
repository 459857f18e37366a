#include "code/tools/output_lines.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

namespace velk::code::tools {
namespace {

TEST(OutputLines, CommandsLogRemotes) {
  auto cmd = parse_command_line("review\t.velk/commands/review.md\t## Review the diff ");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(json::write_record(*cmd), R"({"name":"review","file":".velk/commands/review.md","description":"Review the diff"})");
  auto bare = parse_command_line("x\tx.md");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->file, "x.md");
  EXPECT_EQ(bare->description, "");
  EXPECT_FALSE(parse_command_line("no tab here"));

  EXPECT_FALSE(parse_log_line("a\x1f" "b\x1f" "c\x1f" "d\x1f" "e"));
  EXPECT_FALSE(parse_log_line("a\x1f" "b\x1f" "c\x1f" "d\x1f" "e\x1f" "f\x1f" "g"));
  auto log = parse_log_line("abc123\x1f" "abc\x1f" "Ann\x1f" "2024-01-02T03:04:05+00:00\x1f\x1f" "Fix: it");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->refs, "");
  EXPECT_EQ(json::write_record(*log),
            R"({"hash":"abc123","short":"abc","author":"Ann","date":"2024-01-02T03:04:05+00:00","refs":"","subject":"Fix: it"})");

  auto remote = parse_remote_line("origin\thttps://github.com/a/b.git");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->url, "https://github.com/a/b.git");
  EXPECT_FALSE(parse_remote_line("origin https://x"));
}

TEST(OutputLines, Branches) {
  struct Case {
    std::string line;
    std::optional<std::string> record;
  };
  std::vector<Case> cases = {
      {"*\tmain\torigin/main\t1700000000", R"({"current":true,"name":"main","upstream":"origin/main","date":1700000000000,"remote":false})"},
      {" \torigin/main\t\t1700000000", R"({"current":false,"name":"origin/main","upstream":"","date":1700000000000,"remote":true})"},
      {" \torigin/HEAD\t\t1", std::nullopt},
      {" \tfeature/x\t\t5", R"({"current":false,"name":"feature/x","upstream":"","date":5000,"remote":false})"},
      {" \tfeature/x\torigin/feature/x\t5", R"({"current":false,"name":"feature/x","upstream":"origin/feature/x","date":5000,"remote":true})"},
      {" \tdev\t\tsoon", R"({"current":false,"name":"dev","upstream":"","date":0,"remote":false})"},
      {" \tdev\t\t-2\textra", R"({"current":false,"name":"dev","upstream":"","date":-2000,"remote":false})"},
      {" \tdev\t\t99999999999999999", R"({"current":false,"name":"dev","upstream":"","date":0,"remote":false})"},
      {"*\tmain\t", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = parse_branch_line(c.line);
    ASSERT_EQ(b.has_value(), c.record.has_value()) << c.line;
    if (b) {
      EXPECT_EQ(json::write_record(*b), *c.record) << c.line;
    }
  }
}

TEST(OutputLines, NameStatusGpuTagsDigestsWords) {
  auto rename = parse_name_status_line("R100\told.rs\tnew.rs");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->status, "R");
  EXPECT_EQ(rename->path, "old.rs\tnew.rs");
  EXPECT_EQ(rename->add, 0u);
  EXPECT_FALSE(parse_name_status_line("\tpath"));
  EXPECT_FALSE(parse_name_status_line("M path"));

  auto gpu = parse_gpu_line("NVIDIA GeForce RTX 4070, 12282");
  ASSERT_TRUE(gpu);
  EXPECT_EQ(gpu->name, "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(gpu->source, "nvidia-smi");
  EXPECT_DOUBLE_EQ(gpu->vram_gb, 12.0);
  EXPECT_DOUBLE_EQ(parse_gpu_line("a, 8192")->vram_gb, 8.0);
  EXPECT_DOUBLE_EQ(parse_gpu_line("a, 6143")->vram_gb, 6.0);
  EXPECT_DOUBLE_EQ(parse_gpu_line("a,b, 1536")->vram_gb, 1.5);
  EXPECT_EQ(parse_gpu_line("a,b, 1536")->name, "a,b");
  EXPECT_FALSE(parse_gpu_line("no comma 8192"));
  EXPECT_FALSE(parse_gpu_line("card, [N/A]"));

  EXPECT_DOUBLE_EQ(parse_tag_row("latest", "4.7GB · 8.0GB", " Text ")->size_gb, 4.7);
  EXPECT_EQ(parse_tag_row("latest", "4.7GB", " Text, Image ")->input, "Text, Image");
  EXPECT_NEAR(parse_tag_row("t", "700MB", "")->size_gb, 700.0 / 1024.0, 1e-12);
  EXPECT_NEAR(parse_tag_row("t", "2 GB or 512 KB", "")->size_gb, 512.0 / 1024.0 / 1024.0, 1e-15);
  EXPECT_DOUBLE_EQ(parse_tag_row("t", "1.2.3GB 5GB", "")->size_gb, 5.0);
  EXPECT_FALSE(parse_tag_row("t", "4.7", ""));
  EXPECT_FALSE(parse_tag_row("t", "big", ""));

  auto digest = parse_digest_line("e3b0c442  ./dir/file name.txt ");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->digest, "e3b0c442");
  EXPECT_EQ(digest->path, "./dir/file name.txt");
  EXPECT_FALSE(parse_digest_line("e3b0c442 file"));

  EXPECT_EQ(package_words("vim git 'bad' libfoo-1.2:amd64 a/b ü c++"),
            (std::vector<std::string_view>{"vim", "git", "libfoo-1.2:amd64", "c++"}));
  std::string many;
  for (int i = 0; i < 250; ++i) many += "p" + std::to_string(i) + " ";
  EXPECT_EQ(package_words(many).size(), 200u);
  EXPECT_TRUE(package_words(std::string(101, 'x')).empty());
}

}  // namespace
}  // namespace velk::code::tools
