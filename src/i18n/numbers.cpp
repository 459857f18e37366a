/*
 * Writes numbers with to_chars, which ignores the C locale, and swaps in the decimal comma
 * afterwards; size_text picks the unit and leaves the digits to decimal_text.
 */
#include "i18n/numbers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace velk::i18n {

std::string decimal_text(double value, int decimals, Lang lang) {
  if (!std::isfinite(value)) return "-";
  // The largest double has 309 digits before the point, so with sign and point 89 decimals still
  // fit; beyond the buffer the result is "-".
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "-";
  std::string out(buf.data(), end);
  const bool comma = lang == Lang::de || lang == Lang::es || lang == Lang::fr || lang == Lang::it;
  if (comma) std::replace(out.begin(), out.end(), '.', ',');
  return out;
}

std::string size_text(std::uint64_t bytes, Lang lang) {
  if (bytes >= 1048576) return decimal_text(static_cast<double>(bytes) / 1048576.0, 1, lang) + " MB";
  if (bytes >= 1024) return decimal_text(static_cast<double>(bytes) / 1024.0, 1, lang) + " KB";
  return std::to_string(bytes) + " B";
}

}  // namespace velk::i18n
