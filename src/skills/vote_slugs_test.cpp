#include "skills/vote_slugs.hpp"

#include <gtest/gtest.h>

namespace velk::skills {
namespace {

using Views = std::vector<std::string_view>;

using Strings = std::vector<std::string>;

TEST(Splitting, VoteSlugs) {
  skills::FindSkillSlug find = [](std::string_view text) -> std::optional<std::string> {
    if (text == "PDF Tools") return "pdf-tools";
    return std::nullopt;
  };
  // A plain builder: lower-case ASCII words joined with '-'.
  skills::Slugify slugify = [](std::string_view text) {
    std::string slug;
    for (char c : text) {
      // A "-" is added only after a letter or digit, so a run of other signs gives one.
      if (std::isalnum(static_cast<unsigned char>(c))) slug += static_cast<char>(std::tolower(c));
      else if (!slug.empty() && slug.back() != '-') slug += '-';
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
  };
  // In turn: found by the lookup, built to an empty slug and dropped, built to "web-search", one
  // byte over the limit, and exactly at it.
  Strings texts = {"PDF Tools", "?!.", "Web Search", std::string(81, 'a'), std::string(80, 'b')};
  EXPECT_EQ(skills::valid_vote_slug(texts, find, slugify),
            (Strings{"pdf-tools", "web-search", std::string(80, 'b')}));
  // A found slug that breaks the rule is dropped too.
  skills::FindSkillSlug odd = [](std::string_view) -> std::optional<std::string> { return "bad slug"; };
  EXPECT_TRUE(skills::valid_vote_slug({"x"}, odd, slugify).empty());
}

// Leading, trailing and doubled "-" leave no empty pieces; a slug of nothing else gives an empty
// list.
TEST(Splitting, SlugPieces) {
  std::vector<std::pair<std::string, Views>> cases = {
      {"--a--b-", {"a", "b"}}, {"abc", {"abc"}}, {"---", {}}, {"", {}}};
  for (const auto& [in, out] : cases) EXPECT_EQ(skills::slug_pieces(in), out) << in;
}

}  // namespace
}  // namespace velk::skills
