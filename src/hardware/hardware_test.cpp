/*
 * Tests the parsers on literal text, the DRM reading on a folder tree built on disk, and the full
 * probe with PATH pointed at chosen folders. An empty folder on PATH hides nvidia-smi and forces
 * the DRM route, while a folder with a small script takes the tool's place. Memory and thread
 * counts come from the real host, so they are only checked against lower bounds.
 */
#include "hardware/hardware.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "util/test_tempdir.hpp"

namespace velk::hardware {
namespace {

// Two of the four lines survive: "broken line" has no comma and "X, lots" no number. The carriage
// return must not spoil the first number, and 8188 / 1024 = 7.996 rounds to 8.0.
TEST(Hardware, NvidiaLines) {
  auto gpus = parse_nvidia_gpus("NVIDIA GeForce RTX 4070, 12282\r\nbroken line\nA, B, 8188\nX, lots\n");
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 4070");
  EXPECT_DOUBLE_EQ(gpus[0].vram_gb, 12.0);
  EXPECT_EQ(gpus[0].source, "nvidia-smi");
  EXPECT_EQ(gpus[1].name, "A, B") << "a name with commas stays whole";
  EXPECT_DOUBLE_EQ(gpus[1].vram_gb, 8.0);
}

// Without nvidia-smi the kernel's DRM drivers name the cards: only those with graphics memory of
// their own count (an integrated GPU shares the computer's memory), connectors and render nodes
// are no cards, and a board without a product name is named by its maker and PCI ids.
class DrmTree {
 public:
  void card(const std::string& name, std::map<std::string, std::string> files) {
    const std::filesystem::path device = dir_.path() / name / "device";
    std::filesystem::create_directories(device);
    for (const auto& [file, text] : files) std::ofstream(device / file) << text;
  }
  std::filesystem::path path() const { return dir_.path(); }

 private:
  util::testing::TempDir dir_;
};

TEST(Hardware, DrmCards) {
  DrmTree drm;
  // Added before card0 and without a product name, so the title is built from the ids; 17163091968
  // bytes are 15.98 GB, rounded to 16.0.
  drm.card("card1", {{"vendor", "0x1002\n"}, {"device", "0x73bf\n"}, {"mem_info_vram_total", "17163091968\n"}});
  drm.card("card0", {{"vendor", "0x8086\n"}, {"device", "0x4680\n"}});
  drm.card("card2", {{"product_name", "Radeon Pro W7600\n"}, {"mem_info_vram_total", "8589934592"}});
  drm.card("card3", {{"mem_info_vram_total", "not a number"}});
  // This entry and the next carry a valid size, so only their names can keep them out.
  drm.card("card1-DP-1", {{"mem_info_vram_total", "1073741824"}});
  drm.card("renderD128", {{"mem_info_vram_total", "1073741824"}});
  auto gpus = drm_gpus(drm.path());
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].name, "AMD GPU 1002:73bf");
  EXPECT_DOUBLE_EQ(gpus[0].vram_gb, 16.0);
  EXPECT_EQ(gpus[0].source, "sysfs");
  EXPECT_EQ(gpus[1].name, "Radeon Pro W7600");
  EXPECT_DOUBLE_EQ(gpus[1].vram_gb, 8.0);
  EXPECT_TRUE(drm_gpus(drm.path() / "missing").empty());

  // The probe takes them when nvidia-smi is not there, largest memory first.
  util::testing::TempDir bin;
  // PATH holds nothing but an empty folder, so nvidia-smi cannot be found even on a host that has
  // it.
  util::testing::ScopedEnv path("PATH", bin.path().string());
  // The highest card number with the most memory: last in card order, it comes first only if probe
  // sorts by size.
  drm.card("card4", {{"product_name", "Big"}, {"mem_info_vram_total", "34359738368"}});
  HardwareInfo info = probe(drm.path());
  ASSERT_EQ(info.gpus.size(), 3u);
  EXPECT_EQ(info.gpu_name, "Big");
  EXPECT_DOUBLE_EQ(info.vram_gb, 32.0);
  EXPECT_EQ(info.gpus[1].name, "AMD GPU 1002:73bf");
}

TEST(Hardware, RoundingAndMemory) {
  EXPECT_DOUBLE_EQ(round1(17'064'000'000.0 / 1073741824.0), 15.9);
  // 0.25 × 10 is exactly 2.5 in binary, so this is a true half and not a rounding accident.
  EXPECT_DOUBLE_EQ(round1(0.25), 0.3) << "halves away from zero";
  // 8151926 kB are 7.77 GB, hence 7.8; the MemFree line must not leak into either value.
  auto [total, available] = parse_meminfo("MemTotal:       16303852 kB\nMemFree: 1 kB\nMemAvailable:    8151926 kB\n");
  EXPECT_DOUBLE_EQ(total, 15.5);
  EXPECT_DOUBLE_EQ(available, 7.8);
  EXPECT_EQ(parse_meminfo("garbage"), std::make_pair(0.0, 0.0));
}

TEST(Hardware, ProbeOrdersGpusAndSerialises) {
  // nvidia-smi stands in as a script of the test, first on PATH.
  util::testing::TempDir dir;
  {
    std::ofstream s(dir.path() / "nvidia-smi");
    // The doubled backslashes leave \n for the shell's printf to turn into line breaks. The
    // smaller card is printed first, so finding "Big" in front proves the sort.
    s << "#!/bin/sh\nprintf 'Small, 4096\\nBig, 8192\\n'\n";
  }
  // The block above has closed the stream by now; Linux refuses to run a file that is still open
  // for writing.
  std::filesystem::permissions(dir.path() / "nvidia-smi", std::filesystem::perms::owner_all);
  util::testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  HardwareInfo info = probe();
  ASSERT_EQ(info.gpus.size(), 2u);
  EXPECT_EQ(info.gpu_name, "Big");
  EXPECT_DOUBLE_EQ(info.vram_gb, 8.0);
  EXPECT_GT(info.ram_total_gb, 0.0);
  EXPECT_GE(info.cpu_threads, 1u);
  auto j = serialize_hardware_info(info);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the check, which the ordered JSON type makes possible.
  EXPECT_EQ(keys, (std::vector<std::string>{"ram_total_gb", "ram_available_gb", "cpu_threads", "gpus", "vram_gb",
                                            "gpu_name"}));
  EXPECT_EQ(json::dump(j["gpus"][0]), R"({"name":"Big","vram_gb":8.0,"source":"nvidia-smi"})");

  HardwareInfo none;
  auto empty = serialize_hardware_info(none);
  EXPECT_EQ(json::dump(empty["gpus"]), "[]");
  EXPECT_EQ(empty["gpu_name"], "");
}

TEST(Hardware, SlowProgramCountsAsAbsent) {
  // The four calls cover a program past its limit, one that prints but ends with 3, a success
  // whose line break is kept, and a program that does not exist.
  EXPECT_FALSE(run_probe_command("/bin/sh", {"-c", "sleep 5"}, std::chrono::milliseconds(200)).has_value());
  EXPECT_FALSE(run_probe_command("/bin/sh", {"-c", "echo x; exit 3"}).has_value());
  EXPECT_EQ(run_probe_command("/bin/sh", {"-c", "echo x"}).value(), "x\n");
  EXPECT_FALSE(run_probe_command("velk-no-such-program", {}).has_value());
}

}  // namespace
}  // namespace velk::hardware
