/*
 * Pulls plain values out of two kinds of server answer: message numbers from IMAP search lines and
 * calendar texts from CalDAV XML. Both read the raw text directly and return an empty list when
 * nothing fits.
 */
#include "helpers/connectors.hpp"

#include <charconv>

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"

namespace velk::helpers::connectors {

std::vector<std::uint32_t> imap_search_uids(std::string_view answer) {
  std::vector<std::uint32_t> uids;
  for (auto line : split_lines(answer)) {
    if (!line.starts_with("* SEARCH")) continue;
    for (auto piece : split_white_space(line.substr(8))) {
      // from_chars accepts no plus sign, so one is removed first.
      if (piece.starts_with('+')) piece.remove_prefix(1);
      if (piece.empty() || piece.front() < '0' || piece.front() > '9') continue;
      std::uint32_t value = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // The whole piece must be a number that fits 32 bits: "* SEARCH 4 +7 12x" yields 4 and 7.
      if (ec == std::errc() && end == piece.data() + piece.size()) uids.push_back(value);
    }
  }
  return uids;
}

namespace {
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  // Searching resumes behind each hit, so inserted text is not scanned again.
  for (auto hit = s.find(from); hit != std::string::npos; hit = s.find(from, at)) {
    out.append(s, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}
}  // namespace

std::vector<std::string> calendar_data_texts(std::string_view answer) {
  static const auto pattern =
      Regex::compile(R"((?s)<(?:\w+:)?calendar-data[^>]*>(.*?)</(?:\w+:)?calendar-data>)");
  std::vector<std::string> out;
  if (!pattern) return out;
  auto matches = pattern->find_all(answer);
  if (!matches) return out;
  for (const auto& m : *matches) {
    std::string text(m.group1.value_or(std::string_view()));
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    replace_all(text, "&quot;", "\"");
    replace_all(text, "&apos;", "'");
    replace_all(text, "&#13;", "\r");
    // Must come last: "&amp;lt;" stands for the text "&lt;", and decoding the ampersand earlier
    // would turn it into "<".
    replace_all(text, "&amp;", "&");
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace velk::helpers::connectors
