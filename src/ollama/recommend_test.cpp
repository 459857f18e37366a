/*
 * Pins down the model recommendation with hand-made machines and catalogues, from the memory
 * estimate up to the finished list and its reason sentence. The helpers build the inputs, and a
 * fixed day stands in for today, so scores do not drift with the clock. Sizes are chosen close to
 * the limits, which means a small change to rounding, to the memory reserve or to the score
 * weights shows up as a different model or text.
 */
#include "ollama/recommend.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "i18n/i18n.hpp"

namespace velk::ollama {
namespace {

using namespace std::chrono;

// Ages are counted from this day; the default entry date, 2026-10-01, is nine days earlier.
const Days kToday = sys_days{2026y / 10 / 10};

CatalogEntry entry(std::string tag, double size_gb, double params_b, std::optional<double> active_b = std::nullopt,
                   std::string updated = "2026-10-01", std::uint64_t pulls = 1000, bool vision = false) {
  CatalogEntry e;
  e.tag = std::move(tag);
  // Read from e.tag because the parameter has been moved from. Without a ':' find gives npos and
  // the whole tag becomes the family.
  e.family = e.tag.substr(0, e.tag.find(':'));
  e.size_gb = size_gb;
  e.params_b = params_b;
  e.active_b = active_b;
  e.updated = std::move(updated);
  e.pulls = pulls;
  e.vision = vision;
  return e;
}

// Zero video memory means no GPU at all: the name stays empty and the list of GPUs gets no
// element.
HardwareInfo machine(double vram, double ram, std::string gpu = "RTX Test") {
  HardwareInfo h;
  h.ram_total_gb = ram;
  h.vram_gb = vram;
  h.gpu_name = vram > 0 ? gpu : "";
  if (vram > 0) h.gpus.push_back(GpuInfo{h.gpu_name, vram, "test"});
  return h;
}

// The source decides how a reason ends: "live" names the site, "cache" adds the date part of
// fetched_at, and "builtin" speaks of the built-in list.
LibraryCatalog catalog_of(std::vector<CatalogEntry> entries, std::string source = "live") {
  LibraryCatalog c;
  c.source = std::move(source);
  c.fetched_at = "2026-10-09T08:00:00+00:00";
  c.entries = std::move(entries);
  return c;
}

class Recommend : public ::testing::Test {
 protected:
  // Reasons are compared as whole English sentences, so the language is set before each test.
  void SetUp() override { i18n::set_current_language(i18n::Lang::en); }
};

TEST_F(Recommend, WhereAModelRunsDependsOnGraphicsAndHalfTheMemory) {
  // The need is 4.7 x 1.04 + 0.6 = 5.488, rounded to 5.5, and the table below is built around that
  // number.
  auto e = entry("m:8b", 4.7, 8);
  EXPECT_DOUBLE_EQ(required_gb(e), 5.5);
  struct Case {
    double vram, ram;
    const char* want;
  };
  // With 4 GB video memory and 16 GB RAM, half the RAM is 8 and covers 5.5, so the processor alone
  // is chosen over a split. With 2.9 and 10, half is 5.0 and falls short.
  const Case cases[] = {
      {8.0, 4.0, "gpu"},  {4.0, 16.0, "cpu"}, {4.0, 4.0, "mixed"}, {4.0, 2.0, "none"},
      {6.0, 0.0, "gpu"},  // usable 5.5 equals the need
      {2.9, 11.0, "cpu"}, // equal to half the memory; under 3 GB is no usable GPU
      {2.9, 10.0, "none"}, {3.0, 8.0, "mixed"}, {0.0, 0.0, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_on(machine(c.vram, c.ram), e), c.want) << c.vram << "/" << c.ram;

  // A mixture-of-experts size: effective size for scoring, active size for the 4.5 limit.
  auto moe = entry("m:30b", 2.0, 30, 3.0);
  // The square root of 3 x 30 is about 9.49, far above 4.5; the entry still counts as small below
  // because its 3 active billions are what is compared.
  EXPECT_NEAR(effective_size(moe), std::sqrt(90.0), 1e-9);
  EXPECT_TRUE(fits_class("cpu", machine(0, 16), moe));
  EXPECT_FALSE(fits_class("cpu", machine(0, 16), entry("d:8b", 2.0, 8)));
  EXPECT_TRUE(fits_class("cpu", machine(8, 16), entry("d:8b", 2.0, 8))) << "the GPU class counts for cpu";
  EXPECT_FALSE(fits_class("mixed", machine(4, 4), e));
}

TEST_F(Recommend, ScoresWeighRecencySizeAndPopularity) {
  // 999 pulls add 0.75 and the size adds log2(14), about 3.81; the age of 73 days adds the
  // remaining 1.6.
  auto e = entry("m:14b", 9, 14, std::nullopt, "2026-07-29", 999);  // 73 days before today
  EXPECT_NEAR(model_score(kToday, e), 1.6 + std::log2(14.0) + 0.75, 1e-9);
  auto undated = entry("m:14b", 9, 14, std::nullopt, "", 999);
  EXPECT_NEAR(model_score(kToday, undated), std::log2(14.0) + 0.75, 1e-9);
  // A date in another notation scores like a missing one: the recency part drops out and nothing
  // fails.
  auto odd = entry("m:14b", 9, 14, std::nullopt, "01.10.2026", 999);
  EXPECT_DOUBLE_EQ(model_score(kToday, odd), model_score(kToday, undated));
  // Equal scores: the second wins.
  auto twin = undated;
  twin.tag = "twin:14b";
  EXPECT_EQ(better_model(kToday, undated, twin).tag, "twin:14b");
}

TEST_F(Recommend, LabelsNameFamilyAndSize) {
  EXPECT_EQ(model_label(entry("qwen3:30b-a3b", 17, 30, 3.0)), "Qwen3 30B-A3B (MoE)");
  EXPECT_EQ(model_label(entry("gemma3:4b", 3, 4)), "Gemma3 4B");
  // The first letter is raised even outside ASCII. A tag without ':' has no size, and the
  // separating space stays.
  EXPECT_EQ(model_label(entry("élan", 3, 4)), "Élan ");
}

TEST_F(Recommend, TheNewestFittingModelIsRecommendedWithItsReason) {
  // On 12 GB the 27b needs 17 x 1.04 + 0.6 = 18.3 and is out, while the 9b needs 7.5 and fits. The
  // 9b is also newer and more often pulled than granite4.2:8b.
  auto c = catalog_of({
      entry("qwen3:8b", 5.2, 8, std::nullopt, "2026-01-01", 10'000'000),
      entry("qwen3.5:9b", 6.6, 9, std::nullopt, "2026-10-04", 21'900'000, true),
      entry("qwen3.5:27b", 17, 27, std::nullopt, "2026-10-04", 21'900'000, true),
      entry("granite4.2:8b", 5.3, 8, std::nullopt, "2026-08-27", 119'400),
  });
  auto r = recommend(machine(12, 32), {}, c, kToday, "ollama.com");
  EXPECT_EQ(r.recommended, "qwen3.5:9b");
  EXPECT_EQ(r.vision, "qwen3.5:9b");
  EXPECT_EQ(r.reason,
            "RTX Test with 12 GB VRAM detected – Qwen3.5 9B is the newest fitting model and runs entirely in video "
            "memory (7.5 GB required; live from ollama.com).");
  EXPECT_EQ(r.catalog_source, "live");
  ASSERT_FALSE(r.models.empty());
  EXPECT_EQ(r.models[0].tag, "qwen3.5:9b");
  EXPECT_TRUE(r.models[0].recommended);
  EXPECT_EQ(r.models[0].runs_on, "gpu");
  std::vector<std::string> tags;
  for (const auto& m : r.models) tags.push_back(m.tag);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "qwen3:8b"), 0) << "an older variant that is no candidate is left out";

  auto json = json::to_value(r);
  // Keys keep the order in which fields() visits them, and an absent active_b is written as null,
  // not left out.
  EXPECT_EQ(json.begin().key(), "hardware");
  EXPECT_TRUE(json["models"][0]["active_b"].is_null());
}

TEST_F(Recommend, WithoutAGpuSmallModelsAndTheSmallestAreTheFallbacks) {
  // Half of 16 GB is 8: big:30b needs 19.3 and is out, moe:30b needs 3.2 and mid:4b 4.0. The
  // larger effective size, 9.49 against 4, outweighs a date 30 days older.
  auto c = catalog_of({entry("big:30b", 18, 30), entry("moe:30b", 2.5, 30, 3.0, "2026-09-01"), entry("mid:4b", 3.3, 4)},
                      "cache");
  auto cpu = recommend(machine(0, 16), {}, c, kToday, "ollama.com");
  EXPECT_EQ(cpu.recommended, "moe:30b") << "the better-scored of the small-active candidates";
  EXPECT_EQ(cpu.reason,
            "No sufficient GPU (0 GB VRAM) – Moe 30B (MoE) is the newest model that runs reliably in system memory "
            "(16 GB RAM; ollama.com, as of 2026-10-09).");

  // Nothing qualifies: the smallest entry, tiny when it does not fit half the memory.
  auto tiny = recommend(machine(0, 2), {}, catalog_of({entry("a:8b", 5, 8), entry("b:8b", 4, 8)}, "builtin"), kToday,
                        "ollama.com");
  // b:8b needs 4.8 GB against half of 2 GB, so it is named only for being the smallest.
  EXPECT_EQ(tiny.recommended, "b:8b");
  EXPECT_EQ(tiny.reason, "Very little memory (2 GB RAM) – B 8B is the smallest available model (built-in list).");
  EXPECT_EQ(tiny.vision, "");
  // The need of 5.8 GB is within 8, so the ordinary wording for system memory is used although 8
  // billion is above the small-model limit.
  auto fits = recommend(machine(0, 16), {}, catalog_of({entry("a:8b", 5, 8)}), kToday, "ollama.com");
  EXPECT_EQ(fits.recommended, "a:8b");
  EXPECT_TRUE(fits.reason.starts_with("No sufficient GPU")) << "a dense 8B that still fits memory";

  auto empty = recommend(machine(8, 16), {}, catalog_of({}, "builtin"), kToday, "ollama.com");
  EXPECT_EQ(empty.recommended, "");
  EXPECT_EQ(empty.vision, "");
  EXPECT_EQ(empty.reason, "No model catalog available.");
  EXPECT_TRUE(empty.models.empty());
  EXPECT_EQ(empty.catalog_fetched_at, "2026-10-09T08:00:00+00:00");
}

TEST_F(Recommend, TheListHoldsAtMostTwentyFourWithTheRecommendedFirstAndInstalledMarked) {
  std::vector<CatalogEntry> entries;
  // The running number keeps tags unique after the letters wrap around at 26. Sizes rise from 0.5
  // to 29.5 GB.
  for (int i = 0; i < 30; ++i) entries.push_back(entry("fam" + std::string(1, char('a' + i % 26)) + std::to_string(i) + ":1b", 0.5 + i, 1));
  entries.push_back(entry("qwen3:latest", 60, 70));  // runs nowhere on this machine
  auto c = catalog_of(entries);
  // Half of 4 GB is 2: only fama0:1b, needing 1.1, fits, since the next needs 2.2. The list is
  // still filled to 24. Installed names match despite capitals and trailing blanks.
  auto r = recommend(machine(0, 4), {LocalModel{"Qwen3 "}, LocalModel{"FAMA0:1B "}, LocalModel{""}}, c, kToday, "h");
  EXPECT_EQ(r.models.size(), 24u);
  EXPECT_EQ(r.models[0].tag, r.recommended);
  int installed = 0;
  for (const auto& m : r.models) installed += m.installed;
  EXPECT_TRUE(std::any_of(r.models.begin(), r.models.end(),
                          [](const ModelChoice& m) { return m.tag == "fama0:1b" && m.installed; }));
  // With 400 GB the 60 GB entry fits and is listed, which shows that an installed name without a
  // size stands for ":latest".
  auto all = recommend(machine(0, 400), {LocalModel{"qwen3"}}, c, kToday, "h");
  EXPECT_TRUE(std::any_of(all.models.begin(), all.models.end(),
                          [](const ModelChoice& m) { return m.tag == "qwen3:latest" && m.installed; }));
  EXPECT_GE(installed, 1);
}

TEST_F(Recommend, ANewerModelOfTheSameFamilyMustFitLikeTheCurrentOne) {
  // qwen3 and qwen3.5 count as versions 3 and 3.5 of one family, although their catalogue family
  // strings differ.
  auto c = catalog_of({entry("qwen3:8b", 5.2, 8), entry("qwen3:14b", 9.3, 14), entry("qwen3.5:9b", 6.6, 9),
                       entry("qwen3.5:27b", 17, 27), entry("gpt-oss:20b", 14, 20)});
  auto newer = newer_model("qwen3:8b", machine(12, 32), c);
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->tag, "qwen3.5:9b") << "the 27b does not fit the GPU; 14b is the same version";
  EXPECT_FALSE(newer_model("qwen3.5:9b", machine(12, 32), c));
  // No other entry shares this family, so there is nothing to move to.
  EXPECT_FALSE(newer_model("gpt-oss:20b", machine(12, 32), c));
  EXPECT_FALSE(newer_model("qwen3:8b", machine(4, 4), c)) << "the current one runs mixed";
  // 48 GB holds the 27b's 18.3 as well, so two entries of version 3.5 compete. The installed name
  // is matched regardless of case.
  auto big = newer_model("QWEN3:8B", machine(48, 64), c);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->tag, "qwen3.5:27b") << "equal versions: the larger effective size";
}

}  // namespace
}  // namespace velk::ollama
