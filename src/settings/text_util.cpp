/*
 * Trims, counts, cuts and lower-cases UTF-8 text by Unicode scalar value instead of by byte. The
 * public functions all walk the text through for_each_char, whose callback returns false to stop
 * early. Invalid bytes are passed on one at a time and marked, so malformed text is still
 * processed to its end. trim returns a view into its argument, which must outlive it; the cutting
 * and lower-casing functions return copies.
 */
#include "settings/text_util.hpp"

#include <utf8proc.h>

#include <cstdint>

namespace velk::settings::text {
namespace {

// Decodes one scalar value at `pos`; returns its length, or 0 for an invalid sequence.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& out) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) return 0;
  out = static_cast<char32_t>(cp);
  return static_cast<std::size_t>(n);
}

// Includes no-break spaces such as 0xA0, but not the zero-width space 0x200B just past the range.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Start offsets of every scalar value (an invalid byte is a value of its own).
template <class F>
void for_each_char(std::string_view s, F&& f) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    std::size_t n = decode(s, pos, c);
    bool valid = n != 0;
    // Stepping one byte guarantees progress. The callback then sees c as 0, so only `valid` tells
    // this from a real NUL.
    if (!valid) n = 1;
    if (!f(pos, n, c, valid)) return;
    pos += n;
  }
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = s.size();
  for_each_char(s, [&](std::size_t pos, std::size_t, char32_t c, bool valid) {
    if (valid && is_white_space(c)) return true;
    begin = pos;
    return false;
  });
  if (begin == s.size()) return {};
  // The walk only goes forward, so `end` moves past each non-blank character and the last one
  // wins. For "  a b " begin is 2 and end goes to 3, then 5, giving "a b".
  std::size_t end = begin;
  for_each_char(s.substr(begin), [&](std::size_t pos, std::size_t n, char32_t c, bool valid) {
    if (!(valid && is_white_space(c))) end = begin + pos + n;
    return true;
  });
  return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for_each_char(s, [&](std::size_t, std::size_t, char32_t, bool) {
    ++count;
    return true;
  });
  return count;
}

// A count beyond the length gives the whole text, and a multi-byte character is never split.
std::string first_chars(std::string_view s, std::size_t count) {
  std::size_t end = 0, seen = 0;
  for_each_char(s, [&](std::size_t pos, std::size_t n, char32_t, bool) {
    if (seen == count) return false;
    ++seen;
    end = pos + n;
    return true;
  });
  return std::string(s.substr(0, end));
}

std::string last_chars(std::string_view s, std::size_t count) {
  std::size_t total = char_count(s);
  // Also keeps the subtraction below from wrapping around.
  if (total <= count) return std::string(s);
  std::size_t skip = total - count, seen = 0, start = 0;
  for_each_char(s, [&](std::size_t pos, std::size_t, char32_t, bool) {
    if (seen == skip) {
      start = pos;
      return false;
    }
    ++seen;
    return true;
  });
  return std::string(s.substr(start));
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_char(s, [&](std::size_t pos, std::size_t n, char32_t c, bool valid) {
    if (!valid) {
      out.append(s.substr(pos, n));
      return true;
    }
    utf8proc_uint8_t buf[4];
    // Lower-casing maps one scalar value to one other, but the byte length may change, so offsets
    // into the input don't carry over to the result.
    auto len = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    return true;
  });
  return out;
}

// Stops at the first invalid byte; empty text counts as valid.
bool valid_utf8(std::string_view s) {
  bool ok = true;
  for_each_char(s, [&](std::size_t, std::size_t, char32_t, bool valid) {
    ok = valid;
    return valid;
  });
  return ok;
}

}  // namespace velk::settings::text
