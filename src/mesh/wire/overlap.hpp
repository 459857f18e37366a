#pragma once
// How alike two answers are, by the pairs of adjacent words they share: the test purchase
// compares a bought answer with the host's own reference answer this way.
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace velk::mesh {

using WordPair = std::pair<std::string, std::string>;

// The adjacent word pairs of the first 60 white-space pieces, each lower-cased and stripped of
// non-alphanumeric characters at both ends (pieces that become empty are dropped but still
// count). One word w gives the single pair (w, ""); no words give the empty set.
std::set<WordPair> word_pairs(std::string_view text);

// Shared pairs divided by the larger set's size: 1.0 when both sets are empty, 0.0 when only one
// is.
double set_overlap(std::string_view a, std::string_view b);

}  // namespace velk::mesh
