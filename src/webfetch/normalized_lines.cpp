/*
 * Rebuilds each line from its words with one blank between them, so indents, tabs and trailing
 * white space vanish and a line without words is dropped, not kept empty.
 */
#include "webfetch/normalized_lines.hpp"

#include <array>
#include <utf8proc.h>

#include "helpers/unicode.hpp"

namespace velk::webfetch {

using helpers::split_lines;
using helpers::split_white_space;

std::vector<std::string> normalized_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split_lines(text)) {
    std::string joined;
    for (auto word : split_white_space(line)) {
      if (!joined.empty()) joined += ' ';
      joined.append(word);
    }
    if (!joined.empty()) out.push_back(std::move(joined));
  }
  return out;
}

}  // namespace velk::webfetch
