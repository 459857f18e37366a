/*
 * Checks how the limits block is written, read back and overridden by the user's own lines, and
 * how the probe's output becomes usage figures. Most cases work on strings or in a temporary
 * folder; one redirects HOME, and one measures in a real sandbox when one can be started. Texts
 * are compared byte for byte, so the markers, the line ends and the block's place in the section
 * are all part of the expectation. Several tests write and read the same file in turn, which makes
 * the order of their calls matter.
 */
#include "sandbox_resources/resources.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::sandbox_resources {
namespace {
namespace fs = std::filesystem;

// A string and not a pointer, so the expected texts below can be put together with plus.
const std::string kBegin = kBeginMarker;
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
const std::string kEnd = kEndMarker;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WslConfig, FreshFileGetsTheBlock) {
  util::testing::TempDir dir;
  const fs::path file = dir.path() / ".wslconfig";
  // The file does not exist yet: its text counts as empty, and both the section header and the
  // block are created.
  auto limits = write_limits_file(file, 8, 4);
  ASSERT_TRUE(limits.has_value()) << limits.error();
  EXPECT_EQ(read(file), "[wsl2]\n" + kBegin + "\nmemory=8GB\nprocessors=4\n" + kEnd + "\n");
  EXPECT_EQ(to_json(*limits).dump(), R"({"memory_gb":8,"processors":4,"own":[],"supported":true})");
  // The size is in bytes: 46 characters, of which the dash and the two arrows take three bytes
  // each in UTF-8, so 46 + 3 * 2 = 52.
  EXPECT_EQ(kBegin.size(), 52u);

  // The caps of 1024 and 512 show in the result and in the file alike, because they are applied
  // before the text is built.
  auto capped = write_limits_file(file, 4096, 1000);
  EXPECT_EQ(capped->memory_gb, 1024u);
  EXPECT_EQ(capped->processors, 512u);
  EXPECT_NE(read(file).find("memory=1024GB\nprocessors=512\n"), std::string::npos);

  // Two zeros remove the whole block with its markers; the section header stays.
  auto cleared = write_limits_file(file, 0, 0);
  EXPECT_EQ(read(file), "[wsl2]\n");
  EXPECT_EQ(cleared->memory_gb, 0u);
}

TEST(WslConfig, RewriteKeepsTheUsersText) {
  // CRLF stays CRLF, also for the new block.
  std::string crlf = "[wsl2]\r\nswap=0\r\n";
  // The block stands directly below the header and before the user's swap line. The processors
  // value is 0 and gets no line.
  EXPECT_EQ(rewrite_wslconfig(crlf, 8, 0), "[wsl2]\r\n" + kBegin + "\r\nmemory=8GB\r\n" + kEnd + "\r\nswap=0\r\n");
  // Nothing to write: the text stays as it was; a missing final line end is added.
  EXPECT_EQ(rewrite_wslconfig("[wsl2]\nswap=0\n", 0, 0), "[wsl2]\nswap=0\n");
  EXPECT_EQ(rewrite_wslconfig("[wsl2]\nswap=0", 0, 0), "[wsl2]\nswap=0\n");
  // A user line wins over the block.
  std::string own = "[WSL2]\nmemory=16GB\n";
  // The requested 8 GB is left out because the user's line sets memory; only processors enters the
  // block. Reading back therefore gives memory 0 in the block and the user's line in own.
  std::string rewritten = rewrite_wslconfig(own, 8, 2);
  EXPECT_EQ(rewritten, "[WSL2]\n" + kBegin + "\nprocessors=2\n" + kEnd + "\nmemory=16GB\n");
  auto read_back = wslconfig_block(rewritten);
  EXPECT_EQ(read_back.memory_gb, 0u);
  EXPECT_EQ(read_back.processors, 2u);
  EXPECT_EQ(read_back.own, (std::vector<std::string>{"memory=16GB"}));
  // A begin marker without an end removes nothing; a block elsewhere moves under [wsl2].
  std::string open_block = "[wsl2]\n" + kBegin + "\nmemory=4GB\n";
  // Without an end marker the block's extent is unknown, so the old lines stay in place.
  EXPECT_NE(rewrite_wslconfig(open_block, 0, 0).find(kBegin), std::string::npos);
  std::string elsewhere = "[other]\n" + kBegin + "\nmemory=4GB\n" + kEnd + "\n[wsl2]\nswap=1\n";
  // The complete block is taken out of [other] first, and the new one then goes below the [wsl2]
  // header.
  EXPECT_EQ(rewrite_wslconfig(elsewhere, 6, 0),
            "[other]\n[wsl2]\n" + kBegin + "\nmemory=6GB\n" + kEnd + "\nswap=1\n");
  // No section: appended after an empty line.
  EXPECT_EQ(rewrite_wslconfig("[user]\nx=1\n", 2, 0), "[user]\nx=1\n\n[wsl2]\n" + kBegin + "\nmemory=2GB\n" + kEnd + "\n");
}

TEST(WslConfig, BlockValues) {
  // Only "gb" is removed, as often as it ends the text. "8G" and "8192MB" still hold letters
  // afterwards, which makes them unreadable and so 0, not 8.
  for (auto [value, expected] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"8 gb", 8}, {"8GB", 8}, {"8", 8}, {"8G", 0}, {"8192MB", 0}, {"+7", 7}, {"8gbgb", 8}}) {
    auto l = wslconfig_block("[wsl2]\n" + kBegin + "\nmemory=" + value + "\n" + kEnd + "\n");
    EXPECT_EQ(l.memory_gb, expected) << value;
  }
  EXPECT_EQ(line_key("  Memory = 3"), "memory");
  EXPECT_FALSE(line_key("# memory=3").has_value());
  EXPECT_FALSE(line_key("[wsl2]").has_value());
  EXPECT_FALSE(find_wsl2_section({"[a]", "x=1"}).has_value());
  // The header is found despite its spaces and capitals, and the second number is the index of the
  // next header, not of the last line inside.
  EXPECT_EQ(find_wsl2_section({"x", " [Wsl2] ", "a=1", "[b]"}), std::make_pair(std::size_t{1}, std::size_t{3}));
}

// The Linux runtime keeps the block in its data folder and leaves the user's own lines; the virtual
// machine has no limits of this kind.
TEST(WslConfig, LinuxRuntimeKeepsItsLimitsInTheDataFolder) {
  util::testing::TempDir home;
  // linux_limits_path follows HOME, so the limits file of this test lies inside the temporary
  // folder.
  util::testing::ScopedEnv env("HOME", home.path().string());
  const fs::path file = home.path() / ".velk" / kLinuxLimitsFile;
  EXPECT_EQ(linux_limits_path(), file);
  EXPECT_TRUE(read_wsl_limits().supported);
  // No limits file exists yet, and that reads as supported with nothing set.
  EXPECT_EQ(read_wsl_limits().memory_gb, 0u);
  { std::ofstream(file) << "[wsl2]\n# mine\nswap=0\n"; }
  auto written = write_wsl_limits(8, 4000);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->memory_gb, 8u);
  EXPECT_EQ(written->processors, 512u);
  // The user's comment and swap line follow the block unchanged, and 4000 processors became 512.
  EXPECT_EQ(read_file(file), "[wsl2]\n" + kBegin + "\nmemory=8GB\nprocessors=512\n" + kEnd + "\n# mine\nswap=0\n");
  EXPECT_EQ(read_wsl_limits().memory_gb, 8u);

  // With the virtual machine active, linux_limits is false: reading reports no support and writing
  // stops before it touches a file.
  runtime::set_vm_active(true);
  EXPECT_FALSE(read_wsl_limits().supported);
  auto refused = write_wsl_limits(2, 2);
  // Switched back before the assertions, because a failing ASSERT leaves the test at once and the
  // switch would stay on for the tests after it.
  runtime::set_vm_active(false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "memory and processor limits apply only to the Linux sandbox (bubblewrap)");
  EXPECT_EQ(read_wsl_limits().memory_gb, 8u) << "the refusal changed nothing";
}

TEST(Usage, Parsing) {
  // Between the samples the total goes from 1000 to 1200 and idle from 800 to 900, so 100 of 200
  // ticks were busy. The disk is 1 TiB large with 10 GiB used.
  const std::string probe =
      "cpu  100 0 100 800 0 0 0 0 0 0\n"
      "cpu  200 0 100 900 0 0 0 0 0 0\n"
      "8\n"
      "Mem:   16000000000 4000000000 9000000000 0 0 0\n"
      "/dev/sda1 1099511627776 10737418240 1088774209536 1% /\n";
  auto u = parse_usage(probe);
  ASSERT_TRUE(u.has_value());
  EXPECT_FLOAT_EQ(u->cpu_pct, 50.0f);
  EXPECT_EQ(u->cpus, 8u);
  EXPECT_EQ(u->mem_total, 16000000000u);
  EXPECT_EQ(u->mem_used, 4000000000u);
  EXPECT_EQ(u->disk_max, 1099511627776u);
  // Used plus free is 10 + 50 = 60 GiB, which is less than 1 TiB and becomes the total; disk_max
  // keeps the full size.
  cap_disk(*u, 50ull << 30);
  EXPECT_EQ(u->disk_total, 60ull << 30) << "10 GB used plus 50 GB free on the host";
  EXPECT_EQ(u->disk_max, 1099511627776u);
  auto same = parse_usage("cpu 1 1 1 1\ncpu 1 1 1 1\n2\nMem: 1 1\nx 1 1\n");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->cpu_pct, 0.0f) << "identical samples: no division by zero";
  // One defect at a time: a CPU line with three counters, a processor count in words, a memory
  // line with a single number, and too few lines.
  EXPECT_FALSE(parse_usage("cpu 1 1 1\ncpu 1 1 1 1\n2\nMem: 1 1\nx 1 1\n").has_value());
  EXPECT_FALSE(parse_usage("cpu 1 1 1 1\ncpu 1 1 1 1\ntwo\nMem: 1 1\nx 1 1\n").has_value());
  EXPECT_FALSE(parse_usage("cpu 1 1 1 1\ncpu 1 1 1 1\n2\nMem: 1\nx 1 1\n").has_value());
  EXPECT_FALSE(parse_usage("a\nb\n").has_value());
  // The total is 1 + 2 + 3 + 4 + 5 + 6 = 21, and the idle part is 4 + 5 = 9.
  EXPECT_EQ(parse_cpu_line("cpu 1 2 3 4 5 6"), std::make_pair(std::uint64_t{21}, std::uint64_t{9}));
  SandboxUsage big;
  // Used is one below the largest value, so adding 10 would wrap around to 8 and shrink the disk
  // to almost nothing.
  big.disk_used = ~0ull - 1;
  big.disk_total = ~0ull;
  cap_disk(big, 10);
  EXPECT_EQ(big.disk_total, ~0ull) << "the sum saturates";
}

TEST(Usage, MeasuredInTheSandbox) {
  if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
  std::optional<SandboxUsage> u;
  {
    sandbox_channel::testing::TestSandbox box;
    // Has to run while the box exists. The result is kept outside the block, so the checks come
    // after the box is gone.
    u = usage();
  }
  ASSERT_TRUE(u.has_value());
  EXPECT_GT(u->cpus, 0u);
  EXPECT_GT(u->mem_total, 0u);
  EXPECT_GT(u->disk_total, 0u);
  // Only bounds are checked, since the real figures depend on the machine.
  EXPECT_LE(u->cpu_pct, 100.0f);
}

}  // namespace
}  // namespace velk::sandbox_resources

namespace velk::sandbox_resources {
namespace {

// The limits the Linux sandbox takes: the block's, or what the user wrote by hand in its place.
TEST(LinuxLimits, EffectiveValues) {
  // The text is a plain pointer, so the string built for the block has to outlive the table.
  struct Case {
    const char* text;
    std::uint32_t memory, processors;
  };
  const std::string block = std::string("[wsl2]\n") + kBeginMarker + "\nmemory=8GB\nprocessors=4\n" + kEndMarker + "\n";
  // An unreadable "lots" counts as 0, hand-written values meet the same caps as the block's, and a
  // memory line in another section has no effect.
  const Case cases[] = {
      {"", 0, 0},
      {block.c_str(), 8, 4},
      {"[wsl2]\nmemory = 6gb\n", 6, 0},
      {"[wsl2]\nprocessors=+3\nmemory=lots\n", 0, 3},
      {"[wsl2]\nmemory=4096GB\nprocessors=9999\n", 1024, 512},
      {"[other]\nmemory=6GB\n", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_limits(wslconfig_block(c.text)), std::make_pair(c.memory, c.processors)) << c.text;
  }
}

}  // namespace
}  // namespace velk::sandbox_resources
