/*
 * Compares text without regard to ASCII case and squeezes white space.
 */
#include "helpers/words.hpp"

#include "helpers/unicode.hpp"

namespace velk::helpers {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they pass unchanged.
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (low(a[i]) != low(b[i])) return false;
  return true;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (auto piece : split_white_space(text)) {
    // Pieces are never empty, so `out` is empty only before the first.
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

}  // namespace velk::helpers
