/*
 * Tests the catalogue from its parts up to the whole. The first tests call builtin,
 * select_families, parse_tags and the cache functions directly with hand-made input and a fixed
 * day. The CatalogFromSite tests then run catalog() against a local stub server, a temporary
 * folder and a fixed clock. They tell the sources apart by the `source` label, the number of
 * entries and the number of requests the server has seen.
 */
#include "ollama_library/catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ollama_library/test_fixture.hpp"
#include "testkit/stub_server.hpp"
#include "util/test_tempdir.hpp"

namespace velk::ollama_library {
namespace {

using namespace std::chrono;

std::string fixture(const std::string& name) { return testing::library_page(name); }

// The defaults describe a family that passes the filter when its date and name do, so a test
// changes just the property it is about.
LibraryFamily family(std::string name, Days updated, std::uint64_t pulls = 1,
                     std::vector<std::string> capabilities = {"tools"}) {
  LibraryFamily f;
  f.name = std::move(name);
  f.capabilities = std::move(capabilities);
  f.sizes = {"8b"};
  f.pulls = pulls;
  f.updated = updated;
  return f;
}

const Days kToday = sys_days{2026y / 10 / 10};

TEST(LibraryCatalog, TheBuiltInListHasItsTwentyOneEntriesInOrder) {
  auto c = builtin();
  EXPECT_EQ(c.source, "builtin");
  EXPECT_EQ(c.fetched_at, "2026-10-08T00:00:00Z");
  ASSERT_EQ(c.entries.size(), 21u);
  EXPECT_EQ(c.entries.front().tag, "qwen3.8:27b");
  EXPECT_EQ(c.entries.back().tag, "lfm2.5:8b");
  EXPECT_EQ(c.entries.back().active_b, 1.0);
  // Index 13 follows one qwen3.8 row, two qwen3.6, six qwen3.5 and four gemma4 rows, so a row
  // added or removed before it shows up here.
  EXPECT_EQ(c.entries[13].family, "nemotron-3.5-lightning");
  EXPECT_EQ(c.entries[13].description, "NVIDIA Nemotron 3.5 Lightning \u2013 open 30B MoE model.");
  EXPECT_FALSE(c.entries[0].active_b);
  // Catches a built-in row whose family has no matching description.
  for (const auto& e : c.entries) EXPECT_FALSE(e.description.empty()) << e.tag;
}

TEST(LibraryCatalog, FamiliesAreChosenByCapabilityNameAgeAndOrder) {
  // The rejected inputs differ from a passing family in one respect: three by name alone, "plain"
  // by lacking tools, "embedder" by having embedding besides tools, and "at541" by being one day
  // past the limit that "at540" still meets.
  std::vector<LibraryFamily> in = {
      family("llama3.2-vision", kToday),
      family("qwen3-coder", kToday),
      family("plain", kToday, 1, {"thinking"}),
      family("embedder", kToday, 1, {"tools", "embedding"}),
      family("at540", kToday - days(540)),
      family("at541", kToday - days(541)),
      family("future", kToday + days(3)),
      family("vlmodel", kToday),
  };
  LibraryFamily no_sizes = family("nosizes", kToday);
  no_sizes.sizes.clear();
  in.push_back(no_sizes);
  LibraryFamily no_date = family("nodate", kToday);
  // The sort in select_families dereferences the date, so a family without one has to be filtered
  // out before it.
  no_date.updated.reset();
  in.push_back(no_date);
  auto kept = select_families(in, kToday);
  ASSERT_EQ(kept.size(), 2u);
  // A date three days ahead is accepted and sorts as the newest.
  EXPECT_EQ(kept[0].name, "future");
  EXPECT_EQ(kept[1].name, "at540");

  // Twenty that pass: the sixteen newest, equal dates by pulls.
  std::vector<LibraryFamily> many;
  for (int i = 0; i < 20; ++i) many.push_back(family("f" + std::to_string(i), kToday - days(i), 10));
  // This family shares its date with f3 but has 1000 pulls against 10, so it takes index 3 and
  // moves f3 to 4. The shift also makes f14 the last one kept, at index 15.
  many.push_back(family("popular", kToday - days(3), 1000));
  auto top = select_families(many, kToday);
  ASSERT_EQ(top.size(), 16u);
  EXPECT_EQ(top[0].name, "f0");
  EXPECT_EQ(top[3].name, "popular");
  EXPECT_EQ(top[4].name, "f3");
  EXPECT_EQ(top[15].name, "f14");
}

TEST(LibraryCatalog, TagsRowsBecomeOneEntryPerSize) {
  LibraryFamily f = family("granite4.2", kToday, 119400, {"tools", "thinking"});
  f.description = "IBM Granite";
  // Of the six rows, "latest" and "8b-instruct-q4_K_M" are not accepted as sizes and the bare name
  // has no colon. The two 30b rows merge into one entry, which leaves 30b and 3b.
  std::vector<TagRow> rows = {{"granite4.2:latest", 5.0, "Text"},   {"granite4.2:30b", 18, "Text"},
                              {"granite4.2:30b-a3b", 17, "Text"},   {"granite4.2:8b-instruct-q4_K_M", 5, "Text"},
                              {"granite4.2", 5, "Text"},            {"granite4.2:3b", 2.2, "Text, Image"}};
  auto entries = parse_tags(f, rows);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].tag, "granite4.2:30b");
  // The value is 18 from the plain 30b row; the 17 of the -a3b row is ignored because the entry
  // already exists.
  EXPECT_DOUBLE_EQ(entries[0].size_gb, 18);
  EXPECT_EQ(entries[0].active_b, 3.0) << "the -a3b row completes the 30b entry";
  EXPECT_FALSE(entries[0].vision);
  EXPECT_TRUE(entries[0].thinking);
  EXPECT_EQ(entries[0].updated, "2026-10-10");
  EXPECT_EQ(entries[0].pulls, 119400u);
  EXPECT_EQ(entries[1].tag, "granite4.2:3b");
  // The family has no vision capability, so the flag can come from this row's input kinds alone.
  EXPECT_TRUE(entries[1].vision) << "Image among the input kinds";
}

TEST(LibraryCatalog, TheCacheFileReadsBackAsCacheAndRefusesBrokenContent) {
  util::testing::TempDir tmp;
  auto file = tmp.path() / "ollama_library.json";
  LibraryCatalog live = builtin();
  live.source = "live";
  live.fetched_at = "2026-10-09T10:00:00+00:00";
  save_cache(file, live);
  std::ifstream written(file);
  std::string text{std::istreambuf_iterator<char>(written), {}};
  EXPECT_NE(text.find("\n  \"source\": \"live\""), std::string::npos) << text.substr(0, 80);
  auto back = load_cache(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source, "cache");
  // The time of the site read survives the round trip; resetting it on load would make an old file
  // look fresh.
  EXPECT_EQ(back->fetched_at, live.fetched_at);
  ASSERT_EQ(back->entries.size(), 21u);
  // Entry 2 is qwen3.6:35b, which has an active count of 3, so the comparison covers the optional
  // field as well.
  EXPECT_EQ(json::write_record(back->entries[2]), json::write_record(live.entries[2]));

  // Each call replaces the whole file, and the stream is closed when the lambda returns, so
  // load_cache sees the complete content.
  auto write = [&](const std::string& content) {
    std::ofstream out(file, std::ios::trunc);
    out << content;
  };
  // Head and tail leave out active_b, which sits between params_b and vision. Joined directly they
  // form an entry without it, which must load because that field is the optional one.
  const std::string entry_head = R"({"tag":"a:1b","family":"a","description":"","size_gb":1,"params_b":1,)";
  const std::string entry_tail = R"("vision":false,"thinking":false,"updated":"","pulls":5})";
  write(R"({"source":"live","fetched_at":"x","entries":[)" + entry_head + entry_tail + "]}");
  auto no_active = load_cache(file);
  ASSERT_TRUE(no_active);
  EXPECT_FALSE(no_active->entries[0].active_b);
  // In the array form the position stands for the name, so the values follow the order in
  // fields(), and an absent active_b needs an explicit null to hold its place.
  write(R"(["live","x",[["a:1b","a","",1.5,1,null,false,false,"",5]]])");
  EXPECT_TRUE(load_cache(file)) << "the array form reads too";

  // In order: an entry without the required pulls, text after the closing brace, a repeated key, a
  // number where a string is expected, and text that is not JSON. Each has to refuse the whole
  // file rather than yield a partial catalogue.
  for (const std::string& broken : {
           std::string(R"({"source":"live","fetched_at":"x","entries":[{"tag":"a:1b","family":"a","description":"",)"
                       R"("size_gb":1,"params_b":1,"vision":false,"thinking":false,"updated":""}]})"),
           std::string(R"({"source":"live","fetched_at":"x","entries":[]} trailing)"),
           std::string(R"({"source":"live","fetched_at":"x","entries":[],"source":"live"})"),
           std::string(R"({"source":"live","fetched_at":1,"entries":[]})"),
           std::string("not json"),
       }) {
    write(broken);
    EXPECT_FALSE(load_cache(file)) << broken;
  }
  EXPECT_FALSE(load_cache(tmp.path() / "absent.json"));
}

// Gives each test its own stub server, empty folder, empty slot and clock set to noon on
// 2026-10-10, so no catalogue carries over from one test to another.
class CatalogFromSite : public ::testing::Test {
 protected:
  util::testing::TempDir tmp;
  testkit::StubServer site;
  CatalogSlot slot;
  Clock::time_point now = sys_days{2026y / 10 / 10} + hours(12);

  CatalogOptions options() {
    CatalogOptions o;
    o.site = site.base_url();
    o.cache_file = tmp.path() / "ollama_library.json";
    o.page.total = seconds(5);
    // Reads the fixture's clock through this, so freshness does not depend on the real date; the
    // options must not outlive the fixture.
    o.now = [this] { return now; };
    return o;
  }
  void serve_fixtures() {
    site.script("GET", "/library", testkit::text_reply(fixture("library.html"), 200, "text/html"));
    site.script("GET", "/library/qwen3.5/tags", testkit::text_reply(fixture("tags_qwen3.5.html"), 200, "text/html"));
    site.script("GET", "/library/granite4.2/tags",
                testkit::text_reply(fixture("tags_granite4.2.html"), 200, "text/html"));
  }
  void write_cache(Clock::time_point fetched) {
    LibraryCatalog c = builtin();
    c.source = "live";
    c.fetched_at = format_rfc3339_utc(fetched);
    // Two entries instead of 21 let a test tell a file answer from the built-in list by its size.
    c.entries.resize(2);
    save_cache(options().cache_file, c);
  }
};

TEST_F(CatalogFromSite, ALiveReadCollectsTheChosenFamiliesAndWritesTheFile) {
  serve_fixtures();
  auto c = catalog(slot, options(), false);
  EXPECT_EQ(c.source, "live");
  EXPECT_EQ(c.fetched_at, "2026-10-10T12:00:00+00:00");
  std::vector<std::string> tags;
  for (const auto& e : c.entries) tags.push_back(e.tag);
  // Families come in selection order and sizes in the order parse_tags met them, so the tags are
  // not sorted by size.
  EXPECT_EQ(tags, (std::vector<std::string>{"qwen3.5:0.8b", "qwen3.5:9b", "granite4.2:3b", "granite4.2:30b", "granite4.2:1b"}));
  EXPECT_TRUE(c.entries[0].vision) << "the family's vision badge";
  EXPECT_EQ(c.entries[3].active_b, 3.0);
  // Families are selected before their tags pages are requested, so one that is not chosen costs
  // no request.
  EXPECT_EQ(site.requests_to("/library/nomic-embed-text/tags").size(), 0u);
  auto file = load_cache(options().cache_file);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->entries.size(), 5u);

  // Fresh in memory: no further request.
  std::size_t requests = site.request_count();
  // The label also shows which store answered: the slot still says "live", while load_cache would
  // have changed it to "cache".
  EXPECT_EQ(catalog(slot, options(), false).source, "live");
  EXPECT_EQ(site.request_count(), requests);
  // A refresh reads the site anyway.
  catalog(slot, options(), true);
  // The slot is still fresh here, so the extra requests come from the refresh flag alone.
  EXPECT_GT(site.request_count(), requests);
}

TEST_F(CatalogFromSite, AFailedTagsPageOnlyDropsItsFamily) {
  serve_fixtures();
  site.on("GET", "/library/granite4.2/tags", [](const testkit::RecordedRequest&) {
    return testkit::text_reply("busy", 503);
  });
  auto c = catalog(slot, options(), false);
  // One family's entries are enough for the read to count as live; the 503 does not trigger the
  // fallback.
  EXPECT_EQ(c.source, "live");
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0].family, "qwen3.5");
}

TEST_F(CatalogFromSite, WithoutTheSiteTheFileThenTheBuiltInListAnswer) {
  site.script("GET", "/library", testkit::text_reply("down", 500));
  auto c = catalog(slot, options(), false);
  // The list page fails and the temporary folder has no cache file yet, which leaves the built-in
  // rows.
  EXPECT_EQ(c.source, "builtin");
  EXPECT_EQ(c.entries.size(), 21u);

  // 23 hours old: used without asking the site.
  write_cache(now - hours(23));
  std::size_t requests = site.request_count();
  // A new slot for each case keeps an earlier result in memory from answering in place of the
  // file.
  CatalogSlot empty;
  auto cached = catalog(empty, options(), false);
  EXPECT_EQ(cached.source, "cache");
  EXPECT_EQ(cached.entries.size(), 2u);
  EXPECT_EQ(site.request_count(), requests);

  // 25 hours old and the site down: still the file, not the built-in list.
  write_cache(now - hours(25));
  CatalogSlot other;
  auto stale = catalog(other, options(), false);
  EXPECT_EQ(stale.source, "cache");
  // Exactly one request more: the list page is asked for, and its failure ends the live read
  // before any tags page.
  EXPECT_EQ(site.request_count(), requests + 1);

  // A page whose markup no family passes.
  site.script("GET", "/library", testkit::text_reply("<html><li>nothing</li></html>", 200, "text/html"));
  CatalogSlot third;
  // The page arrives with status 200 but yields no family, which counts as a failed read, so the
  // 25-hour-old file answers again.
  EXPECT_EQ(catalog(third, options(), false).source, "cache");
}

TEST_F(CatalogFromSite, ACatalogueFromTheFutureCountsAsFresh) {
  {
    // The inner block releases the lock before catalog() is called; shared_mutex is not recursive,
    // so keeping it on this thread would block the shared lock taken there.
    std::unique_lock lock(slot.lock);
    LibraryCatalog c = builtin();
    c.source = "live";
    // The age comes out as -86400 seconds, which is below the limit of 86400, so the slot answers
    // and the server sees no request.
    c.fetched_at = format_rfc3339_utc(now + hours(24));
    slot.value = c;
  }
  EXPECT_EQ(catalog(slot, options(), false).source, "live");
  EXPECT_EQ(site.request_count(), 0u);
  LibraryCatalog unreadable;
  unreadable.fetched_at = "yesterday";
  EXPECT_FALSE(is_fresh(unreadable, now));
}

}  // namespace
}  // namespace velk::ollama_library
