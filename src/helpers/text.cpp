/*
 * Escapes text for URLs, form bodies and shell commands. The two URL encoders share encode and
 * differ only in how a blank is written: "a b" becomes "a+b" for forms and "a%20b" otherwise.
 */
#include "helpers/text.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "helpers/unicode.hpp"

namespace velk::helpers {

namespace {

// ASCII letters, digits and - . _ ~ stay; a blank becomes `blank` when given; every other byte "%XX".
std::string encode(std::string_view text, char blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so bytes from 0x80 up give table indexes 0 to 15: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      // A literal '+' is not plain and becomes "%2B", so it cannot be confused with an encoded
      // blank.
      out += static_cast<char>(c);
    } else if (c == ' ' && blank) {
      out += blank;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string form_urlencode(std::string_view text) { return encode(text, '+'); }

std::string percent_encode(std::string_view text) { return encode(text, '\0'); }

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
    // and a new one opened: it's becomes 'it'\''s'. Empty text gives '', still one argument.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace velk::helpers
