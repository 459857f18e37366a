/*
 * Scores how alike two texts are by their sets of neighbouring words. word_pairs cuts the text
 * into pieces, cleans each with word_of and joins neighbours; set_overlap builds both sets and
 * divides what they share by the larger one. Being sets, they count a repeated pair once.
 */
#include "mesh/wire/overlap.hpp"

#include <algorithm>
#include <vector>

#include "helpers/unicode.hpp"

namespace velk::mesh {
namespace {

constexpr std::size_t kMaxPieces = 60;

// The piece lower-cased, with characters that are neither letters nor digits cut from both ends.
std::string word_of(std::string_view piece) {
  const std::string lower = helpers::to_lower(piece);
  // This view points into lower, which must stay alive and unchanged until the result is copied
  // out.
  std::string_view s = lower;
  auto first_keep = [&](std::string_view t) {
    std::size_t i = 0;
    while (i < t.size()) {
      std::size_t len = 0;
      if (helpers::is_alphanumeric(helpers::decode_char(t, i, len))) break;
      i += len;
    }
    return i;
  };
  s.remove_prefix(first_keep(s));
  // From the end: remember where the last alphanumeric character ends.
  std::size_t keep_end = 0;
  // Punctuation inside a word survives, as in don't, because keep_end moves on past it at the next
  // letter.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const bool alnum = helpers::is_alphanumeric(helpers::decode_char(s, i, len));
    i += len;
    if (alnum) keep_end = i;
  }
  return std::string(s.substr(0, keep_end));
}

}  // namespace

std::set<WordPair> word_pairs(std::string_view text) {
  std::vector<std::string> words;
  auto pieces = helpers::split_white_space(text);
  if (pieces.size() > kMaxPieces) pieces.resize(kMaxPieces);
  for (std::string_view piece : pieces) {
    std::string w = word_of(piece);
    if (!w.empty()) words.push_back(std::move(w));
  }
  std::set<WordPair> pairs;
  // Without this a one-word text would give the same empty set as no text at all.
  if (words.size() == 1) pairs.emplace(words.front(), std::string());
  for (std::size_t i = 0; i + 1 < words.size(); ++i) pairs.emplace(words[i], words[i + 1]);
  return pairs;
}

double set_overlap(std::string_view a, std::string_view b) {
  const auto pa = word_pairs(a), pb = word_pairs(b);
  if (pa.empty() && pb.empty()) return 1.0;
  std::size_t common = 0;
  for (const auto& p : pa) common += pb.count(p);
  // The divisor is at least 1 here, since two empty sets have already returned.
  return static_cast<double>(common) / static_cast<double>(std::max(pa.size(), pb.size()));
}

}  // namespace velk::mesh
