/*
 * Fetches library pages over HTTP and reads them with regular expressions into families and tag
 * rows, and splits size tags and model names into numbers and text. The list reader cuts the page
 * into pieces at each "<li" and reads each piece by itself; the tags reader first strips images
 * and white space so that a whole row fits one pattern. Where a pattern finds nothing, the field
 * stays empty or the entry is left out, with no error reported. Only fetch_page() reports errors
 * to its caller.
 */
#include "ollama_library/pages.hpp"


#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"
#include "net/http_client.hpp"
#include "util/ascii.hpp"
#include "util/output_decode.hpp"
#include "ollama_library/filters.hpp"

namespace velk::ollama_library {
namespace {

// The patterns are constants: a compile failure is a defect of this file, not a page problem.
// Each is compiled once, at its first use, and kept for the process.
const helpers::Regex& pattern(const char* text) {
  auto compiled = helpers::Regex::compile(text);
  if (!compiled) {
    std::fprintf(stderr, "valid regex: %s\n", compiled.error().c_str());
    std::abort();
  }
  // Allocated and never freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  return *new helpers::Regex(std::move(*compiled));
}

// The function-local static is initialised once even when several threads make the first call
// together, so a pattern is not compiled twice.
#define VELK_PATTERN(name, text)              \
  const helpers::Regex& name() {              \
    static const helpers::Regex& p = pattern(text); \
    return p;                                 \
  }

// The patterns spell out the pages' markup, class names included, so a change there makes matches
// vanish without an error. pulls_pattern and row_pattern also expect single spaces between
// elements and must be run on collapsed text.
VELK_PATTERN(name_pattern, R"re(href="/library/([^"]+)")re")
VELK_PATTERN(description_pattern, R"re((?s)<p class="max-w-lg[^>]*>(.*?)</p>)re")
VELK_PATTERN(capability_pattern, R"re(bg-indigo-50[^>]*>([^<]+)</span>)re")
VELK_PATTERN(size_badge_pattern, R"re(bg-\[#ddf4ff\][^>]*>([^<]+)</span>)re")
VELK_PATTERN(pulls_pattern, R"re(<span >([^<]+)</span> <span class="hidden sm:flex">&nbsp;Pulls)re")
VELK_PATTERN(date_pattern, R"re(title="([A-Z][a-z]{2} \d{1,2}, \d{4})")re")
VELK_PATTERN(svg_pattern, R"re((?s)<svg.*?</svg>)re")
VELK_PATTERN(row_pattern,
             R"re(<a href="/library/([^"]+)" class="group-hover:underline">[^<]*</a>.*?<p class="col-span-2 text-neutral-500 text-\[13px\]">([^<]*)</p> <p class="col-span-2 text-neutral-500 text-\[13px\]">([^<]*)</p> <div class="col-span-2 text-neutral-500 text-\[13px\] ">([^<]*)</div>)re")
VELK_PATTERN(size_pattern, R"re(([\d.]+)\s*(GB|MB|KB))re")
VELK_PATTERN(size_tag_pattern, R"re(^e?(\d+(?:\.\d+)?)([bm])(?:-a(\d+(?:\.\d+)?)b)?$)re")
VELK_PATTERN(family_pattern, R"re(^([a-z][a-z-]*?)-?(\d+(?:\.\d+)*)(.*)$)re")

#undef VELK_PATTERN

std::vector<helpers::Regex::Match> all(const helpers::Regex& re, std::string_view text) {
  auto found = re.find_all(text);
  // A failed search counts as no match, so callers cannot tell the two apart.
  return found ? std::move(*found) : std::vector<helpers::Regex::Match>{};
}

std::optional<helpers::Regex::Match> first(const helpers::Regex& re, std::string_view text) {
  auto found = all(re, text);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::string_view group(const helpers::Regex::Match& m, std::size_t index) {
  // Groups are numbered from 1. An index out of range and a group that took no part both give an
  // empty view, which callers read as absent.
  if (index == 0 || index > m.groups.size() || !m.groups[index - 1]) return {};
  return *m.groups[index - 1];
}

// A decimal number as a whole: digits, a point, an exponent; "inf" and "nan" too; no blanks.
std::optional<double> read_decimal(std::string_view text) {
  // std::from_chars does not take a leading plus sign, so one is removed first. It may also stop
  // early, hence the check below that it used the whole text: "8x" is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Commas are dropped and a final B, M or K multiplies: "2.5M" gives 2,500,000 and "12,345" gives
// 12,345. Unreadable text gives 0, the same as a true zero.
std::uint64_t read_pulls(std::string_view captured) {
  std::string text(helpers::trim(captured));
  std::erase(text, ',');
  double multiplier = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'B': multiplier = 1e9; text.pop_back(); break;
      case 'M': multiplier = 1e6; text.pop_back(); break;
      case 'K': multiplier = 1e3; text.pop_back(); break;
      default: break;
    }
  }
  auto number = read_decimal(text);
  if (!number) return 0;
  double value = *number * multiplier;
  if (std::isnan(value) || value <= 0) return 0;
  // As a double this limit is 2^64. Converting a value that large, a negative one or NaN to an
  // integer is undefined, so those cases are settled before the cast.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// UTF-8 continuation bytes have the form 10xxxxxx, which the mask tests. The end of the text
// counts as a character boundary.
bool starts_inside_char(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

}  // namespace

std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (auto piece : helpers::split_white_space(text)) {
    // Skipping empty pieces trims both ends and keeps runs of blanks down to one space.
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::expected<std::string, std::string> fetch_page(const std::string& address, const PageLimits& limits,
                                                   std::stop_token stop) {
  net::Request request;
  request.url = address;
  request.headers.push_back({"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) VELK"});
  net::Limits l;
  l.connect = limits.connect;
  l.total = limits.total;
  l.max_body = limits.max_bytes;
  auto exchange = net::Exchange::start(request, l, stop);
  if (!exchange) return std::unexpected(exchange.error().message);
  int status = (*exchange)->status();
  // Checked before the body is read, so an error page is reported by its status and does not reach
  // the parsers as a page.
  if (status < 200 || status > 299) return std::unexpected("HTTP " + net::status_text(status));
  auto body = (*exchange)->read_all();
  if (!body) return std::unexpected(body.error().message);
  return util::lossy_utf8(*body);
}

std::vector<LibraryFamily> parse_list_page(std::string_view page) {
  std::vector<LibraryFamily> families;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    // The first piece is whatever precedes the first "<li", and the last runs to the end of the
    // page. "<link" is cut here too; pieces without a family link are dropped below.
    std::size_t cut = page.find("<li", start);
    pieces.push_back(page.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 3;
  }
  for (std::string_view piece : pieces) {
    // Only pieces whose head links to a family are read with the patterns.
    std::size_t head_size = std::min<std::size_t>(piece.size(), 600);
    if (starts_inside_char(piece, head_size)) continue;
    if (piece.substr(0, head_size).find("href=\"/library/") == std::string_view::npos) continue;
    auto name = first(name_pattern(), piece);
    if (!name) continue;
    LibraryFamily family;
    family.name = std::string(group(*name, 1));
    if (auto d = first(description_pattern(), piece)) {
      std::string text = collapse_white_space(group(*d, 1));
      text = util::replace_all(text, "&#39;", "'");
      text = util::replace_all(text, "&quot;", "\"");
      text = util::replace_all(text, "&#34;", "\"");
      text = util::replace_all(text, "&lt;", "<");
      text = util::replace_all(text, "&gt;", ">");
      // The ampersand must come last: "&amp;lt;" then ends as the literal text "&lt;", while
      // decoding it first would turn it into "<".
      text = util::replace_all(text, "&amp;", "&");
      family.description = std::move(text);
    }
    family.capabilities = ollama_library::group_texts(piece, capability_pattern()).value_or(std::vector<std::string>{});
    family.sizes = ollama_library::group_texts(piece, size_badge_pattern()).value_or(std::vector<std::string>{});
    std::string collapsed = collapse_white_space(piece);
    if (auto p = first(pulls_pattern(), collapsed)) family.pulls = read_pulls(group(*p, 1));
    // A title that matches the pattern but names no real day, such as "Sep 31, 2026", leaves the
    // date empty and keeps the family.
    if (auto d = first(date_pattern(), piece)) family.updated = parse_month_day_year(group(*d, 1));
    families.push_back(std::move(family));
  }
  return families;
}

std::vector<TagRow> parse_tags_page(std::string_view page) {
  std::string without_images;
  std::size_t at = 0;
  for (const auto& m : all(svg_pattern(), page)) {
    without_images.append(page.substr(at, m.start - at));
    at = m.end;
  }
  // Copies what follows the last image, or the whole page if there was none. substr() throws for a
  // start beyond the size, hence the std::min.
  without_images.append(page.substr(std::min(at, page.size())));
  // Collapsing comes after the images are gone, so the blanks left on both sides of one merge into
  // the single space row_pattern expects.
  std::string text = collapse_white_space(without_images);

  std::vector<TagRow> rows;
  for (const auto& m : all(row_pattern(), text)) {
    std::optional<double> smallest;
    for (const auto& s : all(size_pattern(), group(m, 2))) {
      auto number = read_decimal(group(s, 1));
      if (!number) continue;
      std::string_view unit = group(s, 2);
      // Sizes are brought to GB in steps of 1024, so 512 MB becomes 0.5. When the cell lists
      // several, the smallest is kept.
      double gb = unit == "GB" ? *number : unit == "MB" ? *number / 1024 : *number / 1024 / 1024;
      if (!smallest || gb < *smallest) smallest = gb;
    }
    // A row with no readable size is left out entirely.
    if (!smallest) continue;
    rows.push_back(TagRow{std::string(group(m, 1)), *smallest, std::string(helpers::trim(group(m, 4)))});
  }
  return rows;
}

// "8b" gives 8, "270m" gives 0.27 because millions are divided by 1000, "e4b" gives 4, and
// "30b-a3b" gives 30 with `active_b` 3. The pattern covers the whole text and lower case only, so
// "8B" or "latest" gives nothing.
std::optional<SizeTag> parse_size_tag(std::string_view text) {
  auto m = first(size_tag_pattern(), text);
  if (!m) return std::nullopt;
  auto params = read_decimal(group(*m, 1));
  if (!params) return std::nullopt;
  SizeTag tag;
  tag.params_b = group(*m, 2) == "m" ? *params / 1000 : *params;
  if (!group(*m, 3).empty()) tag.active_b = read_decimal(group(*m, 3));
  return tag;
}

// Takes the first number out of the name as the version and joins what surrounds it:
// "qwen2.5-coder" gives "qwen-coder" with {2, 5}, and "llama3.1" gives "llama" with {3, 1}. A name
// without digits, or one not starting with a lower-case letter, comes back whole with an empty
// version.
FamilyVersion family_and_version(std::string_view name) {
  auto m = first(family_pattern(), name);
  if (!m) return FamilyVersion{std::string(name), {}};
  FamilyVersion out;
  for (auto part : helpers::split_on(group(*m, 2), ".")) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // A part too large for 32 bits is left out, and the parts after it move up one place.
    if (ec == std::errc{} && end == part.data() + part.size()) out.version.push_back(value);
  }
  std::string_view base = group(*m, 1);
  while (base.ends_with('-')) base.remove_suffix(1);
  std::string_view rest = group(*m, 3);
  while (rest.starts_with('-')) rest.remove_prefix(1);
  while (rest.ends_with('-')) rest.remove_suffix(1);
  out.name = rest.empty() ? std::string(base) : std::string(base) + "-" + std::string(rest);
  return out;
}

}  // namespace velk::ollama_library
