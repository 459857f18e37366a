/*
 * Checks the overlap score and the pair sets beneath it on small texts whose results can be worked
 * out by hand.
 */
#include "mesh/wire/overlap.hpp"

#include <gtest/gtest.h>

namespace velk::mesh {
namespace {

TEST(Overlap, ComparesWordPairs) {
  std::string sixty, sixty_then_a, sixty_then_b;
  // These words fill the 60-piece limit exactly, so the different endings added below are cut off
  // and the score stays 1.0.
  for (int i = 0; i < 60; ++i) sixty += "w" + std::to_string(i) + " ";
  sixty_then_a = sixty + "alpha beta";
  sixty_then_b = sixty + "gamma delta";
  struct Case {
    std::string a, b;
    double overlap;
  };
  // "a b c" and "a b d" share one pair of two, hence 0.5.
  const Case cases[] = {
      {"", "", 1.0},
      {"... !!", "?", 1.0},
      {"", "hello world", 0.0},
      {"Hello, World!", "hello world", 1.0},
      {"a b c", "a b d", 0.5},
      {"yes", "yes", 1.0},
      {"yes", "yes no", 0.0},
      {sixty_then_a, sixty_then_b, 1.0},
      {"\xC3\x84pfel \xC3\xBC" "ber", "\xC3\xA4pfel \xC3\x9C" "BER", 1.0},
      {"a b c d", "a b", 1.0 / 3.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(set_overlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
}

TEST(Overlap, BuildsPairSets) {
  using Set = std::set<WordPair>;
  struct Case {
    const char* text;
    Set pairs;
  };
  // "a b a b" has three neighbouring pairs, but (a, b) occurs twice and is kept once.
  const Case cases[] = {
      {"a b a b", Set{{"a", "b"}, {"b", "a"}}},
      {"don't stop", Set{{"don't", "stop"}}},
      {"  (yes)  ", Set{{"yes", ""}}},
      {"a -- b", Set{{"a", "b"}}},
      {"\"1.5\" x", Set{{"1.5", "x"}}},
      {"", Set{}},
  };
  for (const Case& c : cases) EXPECT_EQ(word_pairs(c.text), c.pairs) << c.text;
}

}  // namespace
}  // namespace velk::mesh
