// Added tokens: found in the text before the normaliser (or after it, for the normalised ones)
// and taken as they are, with their single-word and strip rules.
#include <algorithm>

#include "tokenizer/steps.hpp"

namespace velk::tokenizer::detail {

namespace {

// Steps back one byte, then on over UTF-8 continuation bytes (10xxxxxx) to the start of the
// character. Needs i > 0, which the callers test first, as the index would wrap at 0.
std::size_t prev_char(std::string_view s, std::size_t i) {
  do --i;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
  return i;
}
bool is_space_before(std::string_view s, std::size_t i) {
  return is_white_space(decode_at(s, prev_char(s, i)));
}
// The ends of the text count as bounds. For the token "cat", "a cat." passes and "cats" fails on
// the "s".
bool at_word_bounds(std::string_view s, std::size_t b, std::size_t e) {
  if (b > 0 && is_word_char(decode_at(s, prev_char(s, b)))) return false;
  if (e < s.size() && is_word_char(decode_at(s, e))) return false;
  return true;
}

}  // namespace

// Stores the token's bytes as a path in a trie. Index 0 is the root and doubles as "no child",
// since no edge leads back to it. The nodes keep the bare pointer, so the tokens must outlive the
// matcher.
void AddedMatcher::add(const AddedToken* token) {
  if (token->content.empty()) return;
  if (nodes_.empty()) nodes_.emplace_back();
  std::uint32_t node = 0;
  for (char ch : token->content) {
    const auto byte = static_cast<unsigned char>(ch);
    std::uint32_t next = child(node, byte);
    if (next == 0) {
      next = static_cast<std::uint32_t>(nodes_.size());
      // The insert keeps the edges sorted for the binary search in child. This reference must not
      // be used after the emplace_back below, which may move the nodes.
      auto& edges = nodes_[node].edges;
      edges.insert(std::lower_bound(edges.begin(), edges.end(), std::make_pair(byte, std::uint32_t{0})),
                   {byte, next});
      nodes_.emplace_back();
      // The first byte is also kept in a flat table, so starting a match takes no search.
      if (node == 0) root_[byte] = next;
    }
    node = next;
  }
  // Of two tokens with the same text the first one counts.
  if (nodes_[node].token == nullptr) nodes_[node].token = token;
}

std::vector<AddedMatcher::Piece> AddedMatcher::split(std::string_view text) const {
  std::vector<Piece> out;
  if (nodes_.empty()) {
    if (!text.empty()) out.push_back({std::string(text), nullptr});
    return out;
  }
  std::size_t plain_start = 0;
  std::size_t i = 0;
  std::vector<std::pair<std::size_t, const AddedToken*>> found;  // end, token; shortest first
  while (i < text.size()) {
    const AddedToken* hit = nullptr;
    std::size_t hit_end = 0;
    found.clear();
    // Notes each token that ends along the path; at is the offset just past the bytes matched so
    // far.
    for (std::uint32_t node = root_[static_cast<unsigned char>(text[i])], at = static_cast<std::uint32_t>(i + 1);
         node != 0; ++at) {
      if (nodes_[node].token != nullptr) found.emplace_back(at, nodes_[node].token);
      if (at >= text.size()) break;
      node = child(node, static_cast<unsigned char>(text[at]));
    }
    // Tries the longest match first and falls back to shorter ones. With "ab" as a single word and
    // "a" without that rule, "abc" gives "a".
    for (auto f = found.rbegin(); f != found.rend(); ++f) {
      if (f->second->single_word && !at_word_bounds(text, i, f->first)) continue;
      hit = f->second;
      hit_end = f->first;
      break;
    }
    if (hit == nullptr) {
      // Moves by a whole character, so no match starts inside one.
      i += char_len(static_cast<unsigned char>(text[i]));
      continue;
    }
    std::size_t start = i, end = hit_end;
    // The limit plain_start keeps the strip from reaching into the token before. Stripped white
    // space lands in no piece.
    if (hit->lstrip)
      while (start > plain_start && is_space_before(text, start)) start = prev_char(text, start);
    if (hit->rstrip)
      while (end < text.size() && is_white_space(decode_at(text, end)))
        end += char_len(static_cast<unsigned char>(text[end]));
    if (start > plain_start)
      out.push_back({std::string(text.substr(plain_start, start - plain_start)), nullptr});
    out.push_back({std::string(hit->content), hit});
    plain_start = i = end;
  }
  if (plain_start < text.size())
    out.push_back({std::string(text.substr(plain_start)), nullptr});
  return out;
}

std::uint32_t AddedMatcher::child(std::uint32_t node, unsigned char byte) const {
  if (node == 0) return root_[byte];
  const auto& edges = nodes_[node].edges;
  auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(byte, std::uint32_t{0}));
  return it != edges.end() && it->first == byte ? it->second : 0;
}

}  // namespace velk::tokenizer::detail
