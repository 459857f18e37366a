/*
 * Text helpers for language choice, line and UTF-8 handling, and here-documents.
 */
#include "code/exec/common.hpp"

#include "code/mod/store.hpp"
#include "i18n/i18n.hpp"

namespace velk::code::exec {

std::string pick3(std::string_view en, std::string_view de, std::string_view es) {
  return std::string(i18n::pick(en, de, es));
}

std::string_view first_line(std::string_view text) {
  auto nl = text.find('\n');
  // The result points into the argument and must not outlive it. Only the line feed is cut:
  // "a\r\nb" gives "a\r".
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(bytes, i, len);
    helpers::append_char(out, c);
    i += len;
  }
  return out;
}

std::string heredoc_delimiter(std::string_view stem, std::string_view body) {
  while (true) {
    std::string delimiter = std::string(stem) + "_" + new_id();
    bool taken = false;
    for (std::string_view line : helpers::split_lines(body)) {
      // A body line equal to the delimiter would end the here-document early, so a new id is drawn
      // until none matches.
      if (line == delimiter) taken = true;
    }
    if (!taken) return delimiter;
  }
}

}  // namespace velk::code::exec
