/*
 * Tests the reading of catalogue entries, the choice of the next model and the log check, mostly
 * through tables with values on both sides of a limit. The choice tests start from roomy(), where
 * neither memory nor disk stands in the way, and then tighten the one input they are about. The
 * log tests use text built in place and small files in a temporary folder, and the paths come from
 * a made-up environment.
 */
#include "mesh/setup/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "util/test_tempdir.hpp"

namespace velk::mesh::setup {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(ModelEntry, ReadsTheCatalogueEntryAndCutsTheStrength) {
  // The "context" field is not one the reader knows; it is ignored and does not reject the entry.
  auto entry = model_entry_from_value(json::Json::parse(R"({"id": "qwen3:8b", "digest": "sha256:ab", "size": 5000,
      "min_vram_mb": 6000, "min_ram_mb": 8000, "strength": 7, "context": 4096,
      "parts": [{"file": "a.gguf", "sha256": "aa", "size": 1}]})"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, "qwen3:8b");
  EXPECT_EQ(entry->digest, "sha256:ab");
  EXPECT_EQ(entry->size, 5000u);
  EXPECT_EQ(entry->min_vram_mb, 6000u);
  EXPECT_EQ(entry->min_ram_mb, 8000u);
  EXPECT_EQ(entry->strength, 7u);
  ASSERT_EQ(entry->parts.size(), 1u);

  // Each value is pasted in as raw JSON, so "\"9\"" is a text and not a number. All seven entries
  // are accepted; only the strength falls to 0 or is cut to 10.
  const std::vector<std::pair<std::string, std::uint32_t>> strengths = {
      {"25", 10}, {"10", 10}, {"0", 0}, {"-3", 0}, {"7.5", 0}, {"\"9\"", 0}, {"null", 0}};
  for (const auto& [value, want] : strengths) {
    auto e = model_entry_from_value(json::Json::parse(R"({"id": "m", "strength": )" + value + "}"));
    ASSERT_TRUE(e) << value;
    EXPECT_EQ(e->strength, want) << value;
  }
  // A missing or non-text id, a wrongly typed size or digest, and a value that is no object each
  // reject the whole entry.
  for (std::string bad : {R"({"digest": "x"})", R"({"id": 5})", R"({"id": "m", "size": "big"})",
                          R"({"id": "m", "size": -1})", R"({"id": "m", "digest": 3})", "[]", "\"m\""})
    EXPECT_FALSE(model_entry_from_value(json::Json::parse(bad))) << bad;
}

MeshCatalogEntry entry(std::string id, std::string digest, std::uint64_t size, std::uint32_t strength = 5,
                       std::uint64_t min_vram = 0, bool parted = false) {
  MeshCatalogEntry e;
  e.id = std::move(id);
  e.digest = std::move(digest);
  e.size = size;
  e.strength = strength;
  e.min_vram_mb = min_vram;
  // One part is enough: the choice only asks whether the list is empty.
  if (parted) e.parts = {{"x-00001-of-00002.gguf", std::string(64, 'a'), size / 2}};
  return e;
}

// free_disk stays unset, which switches the disk test off until a test sets it.
ChoiceInputs roomy() {
  ChoiceInputs in;
  in.vram_mb = 1'000'000;
  in.ram_mb = 1'000'000;
  return in;
}

TEST(ChooseModel, MemoryTestWantedIdsAndNameMatching) {
  // 10 GiB needs 12,288 MiB (10,240 x 6/5); 1 GiB needs its min_vram_mb of 8000.
  struct Case {
    std::uint64_t size, min_vram, vram;
    bool chosen;
  };
  // 1 GiB computes to 1,228 MiB, so the listed 8,000 decides. The one-byte entry computes to 0 and
  // is raised to 1, which a host with 0 still misses.
  for (const auto& c : std::vector<Case>{{10 * kGiB, 8000, 12'288, true}, {10 * kGiB, 8000, 12'287, false},
                                         {kGiB, 8000, 8000, true}, {kGiB, 8000, 7999, false}, {1, 0, 0, false}}) {
    ChoiceInputs in = roomy();
    in.vram_mb = c.vram;
    in.catalogue = {entry("m", "sha256:1", c.size, 5, c.min_vram)};
    EXPECT_EQ(choose_model(in).has_value(), c.chosen) << c.size << " " << c.vram;
  }
  // Wanted ids skip the memory test but choose only themselves.
  ChoiceInputs in = roomy();
  in.vram_mb = 0;
  in.catalogue = {entry("big", "sha256:1", 100 * kGiB, 9), entry("small", "sha256:2", kGiB, 1)};
  // "big" is far stronger, but it is not on the list and may not win.
  in.wanted = {"small"};
  EXPECT_EQ(choose_model(in)->id, "small");
  // Installed Qwen3 counts as qwen3:latest; installed qwen3:8b is no match for qwen3:latest.
  in = roomy();
  in.catalogue = {entry("qwen3:latest", "sha256:1", kGiB)};
  // The empty digest keeps the entry from counting as outdated. It is present and not replaceable,
  // so nothing is left to choose.
  in.installed = {{"Qwen3", ""}};
  EXPECT_FALSE(choose_model(in));
  in.installed = {{"qwen3:8b", ""}};
  EXPECT_EQ(choose_model(in)->id, "qwen3:latest");
  // An entry without digest and parts is never chosen; one failing lately is left out.
  in = roomy();
  // Both unsuitable entries are stronger than "ok", so they would win if they were not filtered
  // out before the sort.
  in.catalogue = {entry("bare", "", kGiB, 9), entry("failed", "sha256:1", kGiB, 8), entry("ok", "sha256:2", kGiB, 1)};
  in.leave_out = {"failed"};
  EXPECT_EQ(choose_model(in)->id, "ok");
}

TEST(ChooseModel, UpdatesComeFirstThenTheStrongestSmallestNewModel) {
  ChoiceInputs in = roomy();
  in.catalogue = {entry("strong", "sha256:s", 2 * kGiB, 9), entry("old", "sha256:new", 4 * kGiB, 3)};
  in.installed = {{"old", "sha256:old"}};
  EXPECT_EQ(choose_model(in)->id, "old") << "an outdated installed model before a stronger new one";
  in.installed = {{"old", ""}};
  EXPECT_EQ(choose_model(in)->id, "strong") << "an unknown installed digest is no update";
  // "strong" is still new and would fit, but with updates_only the choice ends after the first
  // pass, which found nothing outdated.
  in.updates_only = true;
  EXPECT_FALSE(choose_model(in));

  in = roomy();
  // The larger model comes first in the catalogue and the last two tie, so a wrong sort or an
  // unstable one could show here.
  in.catalogue = {entry("seven-big", "sha256:1", 8 * kGiB, 7), entry("seven-small", "sha256:2", 4 * kGiB, 7),
                  entry("seven-small-too", "sha256:3", 4 * kGiB, 7)};
  EXPECT_EQ(choose_model(in)->id, "seven-small") << "smallest first, then catalogue order";
  // Strength goes before size: 30 GiB at strength 8 beats 4 GiB at 7.
  in.catalogue.push_back(entry("eight", "sha256:4", 30 * kGiB, 8));
  EXPECT_EQ(choose_model(in)->id, "eight");
}

TEST(ChooseModel, DiskTestCountsPartsTwiceAndKeepsTwentyGiB) {
  struct Case {
    bool parted;
    std::optional<std::uint64_t> free;
    bool chosen;
  };
  // In parts, 2 * 40 + 20 makes 100 GiB; whole, 40 + 20 makes 60. One byte less fails, and unknown
  // free space passes.
  for (const auto& c : std::vector<Case>{{true, 100 * kGiB, true}, {true, 100 * kGiB - 1, false},
                                         {false, 60 * kGiB, true}, {false, 60 * kGiB - 1, false},
                                         {true, std::nullopt, true}}) {
    ChoiceInputs in = roomy();
    in.free_disk = c.free;
    in.catalogue = {entry("hf.co/o/m:Q4", c.parted ? "" : "sha256:1", 40 * kGiB, 5, 0, c.parted)};
    EXPECT_EQ(choose_model(in).has_value(), c.chosen) << c.parted << " " << c.free.value_or(0);
  }
  // An installed parted model is known by its local name.
  ChoiceInputs in = roomy();
  in.catalogue = {entry("hf.co/o/M:Q4", "", kGiB, 5, 0, true)};
  // The installed digest has nothing to be compared with, since the entry lists none; the name
  // alone marks the model as present.
  in.installed = {{"velk-m-q4", "sha256:x"}};
  EXPECT_FALSE(choose_model(in));
}

TEST(LogShowsDebug, JudgesTheSectionSinceTheLastServerStart) {
  // The text stops right after the key, so each case adds its own value and the lines that follow.
  const std::string config = "time=1 level=INFO source=routes.go msg=\"server config\" env=\"map[OLLAMA_DEBUG:";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"level=DEBUG msg=\"other\"\n", false},
      {config + "false OLLAMA_HOST:x]\"\nlevel=INFO msg=x\n", false},
      {config + "INFO]\"\n", false},
      {config + "1 OLLAMA_HOST:x]\"\n", true},
      {config + "\n", false},
      {config + "false]\"\ntime=2 level=DEBUG msg=loading\n", true},
      {config + "0]\"\ntime=2 level=TRACE msg=x\n", true},
      {config + "1]\"\r\n" + config + "false]\"\n", false},  // debug only before the last start
      {"level=DEBUG x\n" + config + "warn]\"\n", false},
      {config + "DEBUG]\"\n", true},
  };
  // The second case has a debug line but no server start before it, and so does not count. The two
  // cases with an off value and a later DEBUG or TRACE line do.
  for (const auto& [text, want] : cases) EXPECT_EQ(log_shows_debug(text), want) << text;
}

TEST(LogShowsDebug, ReadsTheFilesThatExistUpToTheirLimit) {
  util::testing::TempDir tmp;
  auto quiet = tmp.path() / "quiet.log";
  std::ofstream(quiet) << "msg=\"server config\" env=\"map[OLLAMA_DEBUG:false]\"\n";
  auto late = tmp.path() / "late.log";
  // The filler takes up the whole read limit, so the marker behind it is never read and the file
  // counts as quiet.
  std::ofstream(late) << std::string(kLogReadLimit, 'x') << "msg=\"server config\" env=\"map[OLLAMA_DEBUG:1]\"\n";
  auto loud = tmp.path() / "loud.log";
  std::ofstream(loud) << "msg=\"server config\" env=\"map[OLLAMA_DEBUG:1]\"\n";
  EXPECT_FALSE(logs_show_debug({tmp.path() / "absent.log", quiet, late}));
  // The absent and quiet files come first, so the search has to go on past both to reach the loud
  // one.
  EXPECT_TRUE(logs_show_debug({tmp.path() / "absent.log", quiet, loud}));

  std::map<std::string, std::string> vars = {{"HOME", "/home/u"}};
  // Captures vars by reference, so the changes made further down reach the same lookup.
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(log_paths(env), (std::vector<std::filesystem::path>{"/home/u/.local/share/Ollama/server.log",
                                                                "/home/u/.ollama/logs/server.log"}));
  vars["XDG_DATA_HOME"] = "/xdg";
  vars.erase("HOME");
  auto paths = log_paths(env);
  // Without HOME the test makes no claim about a profile path; it checks only that the data
  // folder's log comes first.
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), std::filesystem::path("/xdg/Ollama/server.log"));
}

}  // namespace
}  // namespace velk::mesh::setup
