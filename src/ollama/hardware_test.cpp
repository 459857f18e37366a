#include "ollama/hardware.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "ollama/test_support.hpp"

namespace velk::ollama {
namespace {

using testkit::OllamaServerStub;
using testing::LocalFixture;

class LocalHardware : public LocalFixture {
 protected:
  std::atomic<int> probes{0};
  void SetUp() override {
    LocalFixture::SetUp();
    Options o = local->options();
    o.probe = [this] {
      HardwareInfo h;
      h.ram_total_gb = 31.9 + probes++;
      h.vram_gb = 12;
      h.gpu_name = "RTX Test";
      h.gpus.push_back(GpuInfo{"RTX Test", 12, "nvidia-smi"});
      return h;
    };
    local->set_options(o);
  }
};

TEST_F(LocalHardware, TheHardwareIsProbedOnceUnlessARefreshIsAskedFor) {
  EXPECT_DOUBLE_EQ(hardware(*local, false).ram_total_gb, 31.9);
  EXPECT_DOUBLE_EQ(hardware(*local, false).ram_total_gb, 31.9);
  EXPECT_EQ(probes, 1);
  EXPECT_DOUBLE_EQ(hardware(*local, true).ram_total_gb, 32.9);
  EXPECT_DOUBLE_EQ(hardware(*local, false).ram_total_gb, 32.9) << "the refresh is kept for later callers";
  EXPECT_EQ(probes, 2);
  auto value = json::to_value(hardware(*local, false));
  EXPECT_EQ(json::dump(value),
            R"({"ram_total_gb":32.9,"ram_available_gb":0.0,"cpu_threads":4,"gpus":[{"name":"RTX Test","vram_gb":12.0,)"
            R"("source":"nvidia-smi"}],"vram_gb":12.0,"gpu_name":"RTX Test"})");

  Options o = local->options();
  o.probe = nullptr;
  local->set_options(o);
  auto unknown = hardware(*local, true);
  EXPECT_EQ(unknown.ram_total_gb, 0);
  EXPECT_TRUE(unknown.gpus.empty()) << "without a probe nothing is claimed";
}

TEST_F(LocalHardware, RecommendationsArriveWithOrWithoutTheServer) {
  server.set_models({OllamaServerStub::tags_model("qwen3.5:9b")});
  auto r = recommendations(*local, false);
  EXPECT_EQ(r.catalog_source, "builtin") << "the library site is unreachable in tests";
  EXPECT_EQ(r.hardware.gpu_name, "RTX Test");
  EXPECT_FALSE(r.recommended.empty());
  EXPECT_TRUE(std::any_of(r.models.begin(), r.models.end(),
                          [](const ModelChoice& m) { return m.tag == "qwen3.5:9b" && m.installed; }));

  configure("http://127.0.0.1:" + std::to_string(testing::free_port()), "", true);
  auto down = recommendations(*local, true);
  EXPECT_EQ(probes, 2) << "refresh probes again";
  EXPECT_TRUE(std::none_of(down.models.begin(), down.models.end(), [](const ModelChoice& m) { return m.installed; }));
}

}  // namespace
}  // namespace velk::ollama
