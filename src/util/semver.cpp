/*
 * Reads version texts into SemVer values and orders them; malformed input comes back as nullopt.
 * version_newer pads short versions and hands them to parse_semver, then ranks them with compare.
 * If either text fails to parse, both are compared as plain number lists instead, so the two
 * schemes are never mixed within one comparison.
 */
#include "util/semver.hpp"

#include <algorithm>
#include <charconv>

namespace velk::util {
namespace {

// False for an empty text, which is how number refuses the empty piece in "1..2".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // from_chars alone would accept "01", so leading zeros are refused here. It does report
  // overflow: 18446744073709551616 gives nullopt below.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty pieces, so "a..b" gives "a", "" and "b" and the callers can refuse the empty one.
// The pieces are views into `s` and must not outlive its text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  SemVer v;
  // The build part is cut off first because it may contain "-": in "1.0.0+a-b" the dash would
  // otherwise start a pre-release.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::string_view id : split_dots(build))
      if (!identifier_chars(id)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to identifiers, so "1.0.0-alpha-1.0" has the
  // identifiers "alpha-1" and "0".
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split_dots(text.substr(dash + 1))) {
      if (!identifier_chars(id)) return std::nullopt;
      // compare relies on this: it ranks numeric identifiers by their length, which a leading zero
      // would falsify.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // The operands are swapped on purpose: for 1.0.0 against 1.0.0-rc.1 this is 2 <=> 0, so the
  // release is greater. Two releases give 0 <=> 0, equal.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();  // a release ranks higher
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    // Comparing digits as text avoids a conversion that could overflow, as parse_semver sets no
    // limit on the length of these identifiers. "2" against "11" is decided by length, one digit
    // against two.
    if (xn && yn) {
      // Same-length digit strings without leading zeros compare as text; a longer one is larger.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: "alpha" is below "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

namespace {

std::string_view without_v(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return text;
}

// "2" and "1.2" with the missing numbers added as ".0", before any pre-release or build part.
std::optional<SemVer> parse_short_semver(std::string_view text) {
  text = without_v(text);
  // Without a suffix find_first_of gives npos, the largest value, and min turns it into the text's
  // length.
  const std::size_t end = std::min(text.find_first_of("-+"), text.size());
  std::string core(text.substr(0, end));
  const auto dots = std::count(core.begin(), core.end(), '.');
  for (auto i = dots; i < 2; ++i) core += ".0";
  return parse_semver(core + std::string(text.substr(end)));
}

// Never fails and never returns an empty list: "" gives {0}.
std::vector<std::uint64_t> number_list(std::string_view text) {
  std::vector<std::uint64_t> out;
  text = without_v(text);
  std::size_t start = 0;
  while (true) {
    const std::size_t stop = std::min(text.find_first_of(".-", start), text.size());
    std::string_view piece = text.substr(start, stop - start);
    // from_chars accepts no "+", so without this step "+2" would count as 0.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t value = 0;
    auto r = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The whole piece must be a number that fits 64 bits; "3rc", "x" and an overflowing number all
    // count as 0.
    out.push_back(!piece.empty() && r.ec == std::errc() && r.ptr == piece.data() + piece.size() ? value : 0);
    if (stop == text.size()) break;
    start = stop + 1;
  }
  return out;
}

}  // namespace

bool version_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_short_semver(candidate), b = parse_short_semver(current);
  if (a && b) return compare(*a, *b) == std::strong_ordering::greater;
  // Vectors compare element by element, then by length: {1,2,3,4} is greater than {1,2,3}.
  return number_list(candidate) > number_list(current);
}

}  // namespace velk::util
