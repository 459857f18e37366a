/*
 * Scans server answers as plain text, without a full IMAP or XML parser, and skips what does not
 * fit instead of failing.
 */
#include "connectors/server_answers.hpp"

#include <charconv>

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"
#include "util/ascii.hpp"

namespace velk::connectors {

std::vector<std::uint32_t> imap_search_uids(std::string_view answer) {
  std::vector<std::uint32_t> uids;
  for (auto line : helpers::split_lines(answer)) {
    if (!line.starts_with("* SEARCH")) continue;
    for (auto piece : helpers::split_white_space(line.substr(8))) {
      // from_chars takes no plus sign, so one is removed; the digit check then drops a lone "+"
      // and "-8".
      if (piece.starts_with('+')) piece.remove_prefix(1);
      if (piece.empty() || piece.front() < '0' || piece.front() > '9') continue;
      std::uint32_t value = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // 4294967296 overflows and "6x" leaves a rest, so neither is added.
      if (ec == std::errc() && end == piece.data() + piece.size()) uids.push_back(value);
    }
  }
  return uids;
}

std::vector<std::string> calendar_data_texts(std::string_view answer) {
  // The lazy group stops at the nearest closing tag, keeping neighbouring elements apart, and (?s)
  // lets it span lines.
  static const auto pattern =
      helpers::Regex::compile(R"((?s)<(?:\w+:)?calendar-data[^>]*>(.*?)</(?:\w+:)?calendar-data>)");
  std::vector<std::string> out;
  if (!pattern) return out;
  auto matches = pattern->find_all(answer);
  if (!matches) return out;
  for (const auto& m : *matches) {
    out.push_back(util::decode_entities(m.group1.value_or(std::string_view())));
  }
  return out;
}

}  // namespace velk::connectors
