/*
 * Walks, trims, splits and lower-cases UTF-8 text, with utf8proc supplying the decoding and the
 * character data. decode_char is the base: it reports a length of at least one byte, so the loops
 * built on it move forward even through invalid input. split_lines and split_on search for bytes
 * instead and need no decoding. Results that are string_views point into the caller's text, which
 * has to outlive them.
 */
#include "helpers/unicode.hpp"

#include <utf8proc.h>

namespace velk::helpers {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and does not count.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `i` must be below s.size(), since the byte there is read without a check.
char32_t decode_char(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Reporting one byte lets the caller go on at the next one. A genuine U+FFFD in the text comes
  // back with length 3, so `len` tells the two apart.
  if (n <= 0 || cp < 0) {
    len = 1;
    return 0xFFFD;
  }
  len = static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

void append_char(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  // utf8proc writes at most four bytes and returns 0 for a value past U+10FFFF, in which case
  // nothing is appended.
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_char(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

// Steps back to where the last character may begin, then decodes forward to confirm it. For "x"
// followed by C2 A0 (a no-break space), end is 3 and start goes from 2 to 1; the decoded length 2
// reaches end again, so both bytes are cut. The step back stops after three continuation bytes, as
// a UTF-8 character has at most four bytes.
std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len = 0;
    char32_t c = decode_char(s, start, len);
    // With "x" and a lone A0, the step back lands on "x", whose length 1 does not reach end = 2.
    // The A0 then counts as no white space and stays.
    if (start + len != end) {  // not a whole character: treat the last byte alone
      start = end - 1;
      c = 0xFFFD;
    }
    if (!is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_alphanumeric(char32_t c) {
  // Refuses values past the last code point before they are cast to utf8proc's signed type.
  if (c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_plain_name(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t c = decode_char(s, i, len);
    i += len;
    // A stray byte decodes to U+FFFD, a symbol and not a letter, so text with invalid UTF-8 is not
    // plain.
    if (c != '.' && c != '_' && c != '+' && c != '-' && !is_alphanumeric(c)) return false;
  }
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out;
  // Only a first guess, because a lower-case form can take more or fewer bytes than the original.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t c = decode_char(s, i, len);
    // The length check keeps a genuine three-byte U+FFFD out of this branch.
    if (c == 0xFFFD && len == 1)
      out += s[i];  // keep a stray byte as it was
    else
      append_char(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    i += len;
  }
  return out;
}

// Each stray byte counts as one character, and a combining mark counts apart from its base letter.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = 0;
    decode_char(s, i, len);
    i += len;
  }
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    std::size_t len = 0;
    decode_char(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Once start reaches the end there is nothing more to add, which is why "a\n" gives one line and
  // not two.
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      // The last piece has no "\n" after it, so a "\r" at its end is kept.
      lines.push_back(s.substr(start));
      break;
    }
    auto line = s.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  // `word` is the byte where the open word began, npos while between words.
  std::size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 0;
    bool ws = is_white_space(decode_char(s, i, len));
    if (ws && word != std::string_view::npos) {
      out.push_back(s.substr(word, i - word));
      word = std::string_view::npos;
    } else if (!ws && word == std::string_view::npos) {
      word = i;
    }
    i += len;
  }
  if (word != std::string_view::npos) out.push_back(s.substr(word));
  return out;
}

// `sep` must not be empty, since the search moves on by its length. Empty text gives one empty
// piece, and a separator at the end gives a last empty piece.
std::vector<std::string_view> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Tests the index and not whether `out` is empty, so that {"", "x"} joined by "|" gives "|x".
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace velk::helpers
