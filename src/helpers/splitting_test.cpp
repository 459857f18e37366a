/*
 * Runs each splitting rule over tables of inputs and expected pieces. The inputs are held as
 * strings in the case table, so the returned views stay valid while they are compared. On failure
 * the input is printed, because many cases share one check.
 */
#include "helpers/splitting.hpp"

#include <gtest/gtest.h>

namespace velk::helpers {
namespace {

using Views = std::vector<std::string_view>;
using Strings = std::vector<std::string>;

TEST(Splitting, PackageNames) {
  // The literals with hex escapes are broken up because a following letter such as b would
  // otherwise be read as part of the escape.
  std::vector<std::pair<std::string, Views>> cases = {
      {"git, curl  jq", {"git", "curl", "jq"}},
      {"a,,b", {"a", "b"}},
      {" , \t\n,", {}},
      {"a\xE2\x80\x83" "b\xC2\xA0" "c", {"a", "b", "c"}},  // em space and no-break space separate
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sandbox::package_names(in), out) << in;
}

TEST(Splitting, ReplyWords) {
  // The apostrophe stays inside a word while other punctuation ends it. "2x" stays whole since
  // letters and digits may mix, and non-ASCII letters count as letters.
  std::vector<std::pair<std::string, Views>> cases = {
      {"Ja, nur zu!", {"Ja", "nur", "zu"}},
      {"don't", {"don't"}},
      {"ok.", {"ok"}},
      {"\xE2\x80\xA6", {}},
      {"\xC3\xBC" "ber 2x \xD0\xB4\xD0\xB0", {"\xC3\xBC" "ber", "2x", "\xD0\xB4\xD0\xB0"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(agent::reply_words(in), out) << in;
}

TEST(Splitting, ListItems) {
  // In the first case the blank left after the last comma is dropped, and the blank inside "b c"
  // survives because only the ends are trimmed.
  std::vector<std::pair<std::string, Views>> cases = {
      {"[a, \"b c\", ]", {"a", "b c"}},
      {"[]", {}},
      {"[ , ]", {}},
      {"[\"\"]", {}},
      {"x, y", {"x", "y"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(memory::list_items(in), out) << in;
}

TEST(Splitting, NormalizedLines) {
  // The first case covers a carriage return before the line end, a line of only white space, and a
  // tab between words.
  std::vector<std::pair<std::string, Strings>> cases = {
      {"  a   b  \r\n \t \nc\td", {"a b", "c d"}},
      {" \t ", {}},
      {"x\n\ny", {"x", "y"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(agent::normalized_lines(in), out) << in;
}

TEST(Splitting, RouteList) {
  struct Case {
    std::string list;
    Views words;
    std::string normalized;
  };
  // "paid, local" shows that the result follows the fixed order, not the list's. "Local" matches
  // nothing because of its capital, so it normalises to "all".
  std::vector<Case> cases = {
      {"paid, local", {"local", "paid"}, "local,paid"},
      {"local,free,shared,paid", {"local", "free", "shared", "paid"}, "all"},
      {"", {}, "all"},
      {"Local", {}, "all"},
      {" shared ,shared", {"shared"}, "shared"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings::route_list_contains(c.list), c.words) << c.list;
    EXPECT_EQ(settings::normalize_route_list(c.list), c.normalized) << c.list;
  }
}

TEST(Splitting, VoteSlugs) {
  // Knows a single skill, so every other text goes to the builder.
  skills::FindSkillSlug find = [](std::string_view text) -> std::optional<std::string> {
    if (text == "PDF Tools") return "pdf-tools";
    return std::nullopt;
  };
  // A plain builder: lower-case ASCII words joined with '-'.
  skills::Slugify slugify = [](std::string_view text) {
    // A run of other characters becomes one '-', and none is put at the front, so "?!." builds an
    // empty slug.
    std::string slug;
    for (char c : text) {
      if (std::isalnum(static_cast<unsigned char>(c))) slug += static_cast<char>(std::tolower(c));
      else if (!slug.empty() && slug.back() != '-') slug += '-';
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
  };
  // Covers a found skill, a text with an empty slug, a built slug, and lengths just over and
  // exactly at the limit of 80.
  Strings texts = {"PDF Tools", "?!.", "Web Search", std::string(81, 'a'), std::string(80, 'b')};
  EXPECT_EQ(skills::valid_vote_slug(texts, find, slugify),
            (Strings{"pdf-tools", "web-search", std::string(80, 'b')}));
  // A found slug that breaks the rule is dropped too.
  skills::FindSkillSlug odd = [](std::string_view) -> std::optional<std::string> { return "bad slug"; };
  EXPECT_TRUE(skills::valid_vote_slug({"x"}, odd, slugify).empty());
}

TEST(Splitting, SlugPieces) {
  // Leading, doubled and trailing '-' signs add no pieces.
  std::vector<std::pair<std::string, Views>> cases = {
      {"--a--b-", {"a", "b"}}, {"abc", {"abc"}}, {"---", {}}, {"", {}}};
  for (const auto& [in, out] : cases) EXPECT_EQ(skills::slug_pieces(in), out) << in;
}

}  // namespace
}  // namespace velk::helpers
