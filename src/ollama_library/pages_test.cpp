/*
 * Runs the page parsers on saved HTML files and on short snippets built in the test, and runs the
 * fetcher against a local stub server. The parsers take text and return records, so their tests
 * need no network. Expected names, counts and dates for the saved pages repeat what those files
 * hold, so a fixture and its expectations have to change together. The snippets vary one detail at
 * a time around markup that is otherwise readable, which ties a failure to that detail.
 */
#include "ollama_library/pages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ollama_library/test_fixture.hpp"
#include "testkit/stub_server.hpp"

namespace velk::ollama_library {
namespace {

using namespace std::chrono;

std::string fixture(const std::string& name) { return testing::library_page(name); }

// One list item with the link, badges, pulls and date given.
std::string list_item(const std::string& name, const std::string& pulls, const std::string& date) {
  // The markup has to keep matching the parser's fixed patterns, or the callers would see no
  // family or zero pulls for reasons unrelated to their case. An empty `date` drops the whole
  // titled span instead of leaving an empty title.
  return "<li class=\"x\"><a href=\"/library/" + name + "\" class=\"group\">" +
         "<span class=\"rounded-md bg-indigo-50 px-2\">tools</span>" +
         "<span class=\"rounded-md bg-[#ddf4ff] px-2\">8b</span>" + "<p><span >" + pulls +
         "</span>\n <span class=\"hidden sm:flex\">&nbsp;Pulls</span>" +
         (date.empty() ? "" : "<span title=\"" + date + "\">x</span>") + "</p></a></li>";
}

TEST(LibraryPages, TheListPageGivesEachFamilyWithItsBadgesPullsAndDate) {
  auto families = parse_list_page(fixture("library.html"));
  // A fatal check, because the lines below index up to families[3].
  ASSERT_EQ(families.size(), 4u);

  const auto& qwen = families[0];
  EXPECT_EQ(qwen.name, "qwen3.5");
  // White space collapsed; entities decoded one step only; numeric dashes left alone.
  EXPECT_EQ(qwen.description, "Qwen 3.5 &#8211; multimodal & \"open\" family 'for all' &lt;tags&gt;");
  EXPECT_EQ(qwen.capabilities, (std::vector<std::string>{"tools", "thinking", "vision"}));
  EXPECT_EQ(qwen.sizes, (std::vector<std::string>{"0.8b", "9b"}));
  EXPECT_EQ(qwen.pulls, 21'900'000u);
  // An optional equals a plain value only when it holds one, so this also proves that a date was
  // found.
  EXPECT_EQ(qwen.updated, sys_days{2026y / 10 / 4});

  EXPECT_EQ(families[1].name, "granite4.2");
  EXPECT_EQ(families[1].pulls, 119'400u);
  EXPECT_EQ(families[2].name, "nomic-embed-text");
  EXPECT_EQ(families[2].capabilities, (std::vector<std::string>{"embedding"}));
  EXPECT_EQ(families[2].pulls, 1234u);
  EXPECT_EQ(families[3].name, "oldmodel2");
  EXPECT_EQ(families[3].pulls, 1'200'000'000u);
  EXPECT_FALSE(families[3].updated) << "no date on the item";
  EXPECT_EQ(families[3].description, "");
}

TEST(LibraryPages, PullCountsReadTheirSuffixAndNothingElse) {
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  // The suffix scales the decimal number before it becomes an integer: 217.5K is 217.5 * 1000 =
  // 217,500, where cutting the fraction first would give 217,000. A comma is dropped from "1,234".
  // A blank before the suffix or a lower-case "m" makes the whole count 0, not 12 or 3.
  const Case cases[] = {{"3.4M", 3'400'000}, {"217.5K", 217'500}, {"1,234", 1234}, {"1.2B", 1'200'000'000},
                        {"12 K", 0},         {"many", 0},          {"7", 7},        {"3.4m", 0}};
  for (const auto& c : cases) {
    auto families = parse_list_page(list_item("fam", c.text, "Sep 30, 2026"));
    // An unreadable count must not cost the family its record; it stays in the list with 0 pulls.
    ASSERT_EQ(families.size(), 1u) << c.text;
    EXPECT_EQ(families[0].pulls, c.want) << c.text;
  }
}

TEST(LibraryPages, OnlyPiecesWhoseHeadLinksToAFamilyAreRead) {
  // The link starts after byte 600 of its piece: not read.
  std::string late = "<li class=\"" + std::string(620, 'x') + "\"><a href=\"/library/late\">late</a></li>";
  // The 620 filler characters sit inside the class attribute, so the link begins 633 bytes into
  // the string, past the part that is searched.
  EXPECT_TRUE(parse_list_page(late).empty());
  // The link in the head, but no family name after it.
  EXPECT_TRUE(parse_list_page("<li><a href=\"/library/\">none</a></li>").empty());
  // A cut of the head inside a character skips the piece.
  std::string wide = "<li>" + std::string(599, 'a') + "\xC3\xA9" + "<a href=\"/library/x\">";
  EXPECT_TRUE(parse_list_page(wide.substr(0)).empty());
  EXPECT_TRUE(parse_list_page("").empty());
  EXPECT_TRUE(parse_tags_page("").empty());
  // A family without a readable date keeps none.
  auto families = parse_list_page(list_item("fam", "1K", "Sept 30, 2026"));
  // The month has four letters here, which the date reader does not accept. The item is still
  // kept, just without `updated`.
  ASSERT_EQ(families.size(), 1u);
  EXPECT_FALSE(families[0].updated);
}

TEST(LibraryPages, TagsRowsGiveTheSmallestSizeAndTheInputKinds) {
  auto rows = parse_tags_page(fixture("tags_qwen3.5.html"));
  ASSERT_EQ(rows.size(), 4u) << "the row without a size is skipped";
  EXPECT_EQ(rows[0].tag, "qwen3.5:latest");
  EXPECT_DOUBLE_EQ(rows[0].size_gb, 6.6);
  EXPECT_EQ(rows[0].input, "Text, Image");
  EXPECT_EQ(rows[1].tag, "qwen3.5:0.8b") << "an inline image inside the row is removed first";
  EXPECT_EQ(rows[1].input, "Text");
  EXPECT_EQ(rows[2].tag, "qwen3.5:9b");
  // Megabytes are divided by 1024: 6758 / 1024 is about 6.5996, which is below 7.1. Dividing by
  // 1000 would give 6.758 and fail here.
  EXPECT_DOUBLE_EQ(rows[2].size_gb, 6758.0 / 1024) << "7.1GB and 6758MB: the smaller";
  EXPECT_EQ(rows[3].tag, "qwen3.5:9b-q8_0");

  // The size and the "8K" cell carry the same class, so the parser has to tell them apart by their
  // text. 512MB becomes 512 / 1024 = 0.5.
  std::string row = "<a href=\"/library/f:1b\" class=\"group-hover:underline\">f:1b</a> "
                    "<p class=\"col-span-2 text-neutral-500 text-[13px]\">512MB</p> "
                    "<p class=\"col-span-2 text-neutral-500 text-[13px]\">8K</p> "
                    "<div class=\"col-span-2 text-neutral-500 text-[13px] \">Text</div>";
  auto small = parse_tags_page(row);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_DOUBLE_EQ(small[0].size_gb, 0.5);
}

TEST(LibraryPages, SizeTagsAndFamilyNamesFollowTheirRules) {
  struct SizeCase {
    const char* text;
    std::optional<double> params;
    std::optional<double> active;
  };
  // Sizes are in billions, so "270m" is 270 / 1000 = 0.27. The whole text has to fit the form:
  // "8b-instruct-q4_K_M" starts like a size but is refused because of what follows.
  const SizeCase sizes[] = {{"8b", 8, std::nullopt},  {"e4b", 4, std::nullopt},   {"0.6b", 0.6, std::nullopt},
                            {"270m", 0.27, std::nullopt}, {"30b-a3b", 30, 3},     {"latest", std::nullopt, std::nullopt},
                            {"8b-instruct-q4_K_M", std::nullopt, std::nullopt}, {"8B", std::nullopt, std::nullopt}};
  for (const auto& c : sizes) {
    auto tag = parse_size_tag(c.text);
    ASSERT_EQ(tag.has_value(), c.params.has_value()) << c.text;
    // Both sides were just found to agree, so past this line c.params holds a value and can be
    // dereferenced.
    if (!tag) continue;
    EXPECT_DOUBLE_EQ(tag->params_b, *c.params) << c.text;
    EXPECT_EQ(tag->active_b, c.active) << c.text;
  }

  struct FamilyCase {
    const char* name;
    const char* family;
    std::vector<std::uint32_t> version;
  };
  // The digits leave the name and the rest closes up, as in "qwen3-coder" to "qwen-coder". "Qwen3"
  // comes back unchanged with no version. In the last case 99999999999 exceeds the 32-bit maximum
  // of 4294967295, so that number is dropped and [1] remains.
  const FamilyCase families[] = {
      {"qwen3.5", "qwen", {3, 5}},
      {"granite4.2", "granite", {4, 2}},
      {"nemotron-3.5-lightning", "nemotron-lightning", {3, 5}},
      {"qwen3-coder", "qwen-coder", {3}},
      {"ministral-3", "ministral", {3}},
      {"deepseek-r1", "deepseek-r", {1}},
      {"gpt-oss", "gpt-oss", {}},
      {"Qwen3", "Qwen3", {}},
      {"big99999999999.1", "big", {1}},
  };
  for (const auto& c : families) {
    auto fv = family_and_version(c.name);
    EXPECT_EQ(fv.name, c.family) << c.name;
    EXPECT_EQ(fv.version, c.version) << c.name;
  }
}

TEST(LibraryPages, FetchingAPageSendsTheUserAgentAndReportsStatusAndSize) {
  testkit::StubServer site;
  site.script("GET", "/library", testkit::text_reply("<html>list</html>", 200, "text/html"));
  site.script("GET", "/missing", testkit::text_reply("gone", 404));
  site.script("GET", "/huge", testkit::text_reply(std::string(4096, 'x'), 200, "text/html"));
  PageLimits limits;
  // Keeps a hanging request from holding the test for the default 30 seconds.
  limits.total = seconds(5);
  auto page = fetch_page(site.base_url() + "/library", limits);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, "<html>list</html>");
  EXPECT_NE(site.requests_to("/library").at(0).header("User-Agent").find("VELK"), std::string::npos);

  auto missing = fetch_page(site.base_url() + "/missing", limits);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404 Not Found");

  // The same limits object now allows 1024 bytes, while the stub answers with 4096.
  limits.max_bytes = 1024;
  EXPECT_FALSE(fetch_page(site.base_url() + "/huge", limits)) << "a page beyond the bound is not read";

  // With the server stopped there is no status to report, which covers the failure path without a
  // reply.
  site.stop();
  EXPECT_FALSE(fetch_page(site.base_url() + "/library", limits));
}

}  // namespace
}  // namespace velk::ollama_library
