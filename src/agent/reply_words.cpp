#include "agent/reply_words.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "helpers/unicode.hpp"

namespace velk::agent {

using helpers::decode_char;
using helpers::is_alphanumeric;
using helpers::trim_start;
using helpers::split_lines;

namespace {
void remove_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}
}  // namespace

namespace {

// Splits at characters for which `is_separator` holds; empty pieces dropped.
template <class Pred>
std::vector<std::string_view> split_chars(std::string_view s, Pred is_separator) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    char32_t c = decode_char(s, i, len);
    if (is_separator(c)) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::vector<std::string> answer_lines(std::string_view reply) {
  std::vector<std::string> out;
  for (auto line : split_lines(reply)) {
    auto view = trim_start(line);
    while (view.starts_with('*')) view.remove_prefix(1);
    if (view.starts_with("Action:") || view.starts_with("Action Input:") || view.starts_with("Observation:"))
      continue;
    std::string kept(line);
    remove_all(kept, "**Thought:**");
    remove_all(kept, "Thought:");
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<std::string_view> reply_words(std::string_view text) {
  return split_chars(text, [](char32_t c) { return !(c == '\'' || is_alphanumeric(c)); });
}

}  // namespace velk::agent
