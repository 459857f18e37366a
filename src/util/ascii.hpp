#pragma once
// ASCII text pieces for protocol and file-format text (headers, keys, tags, program names), where
// only ASCII letters and white space count. Text a person wrote goes through helpers' Unicode
// routines instead.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace velk::util {

// Without the ASCII white space (" \t\r\n\f\v") at either end.
inline std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// A–Z as a–z; every other byte as it is.
inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Every occurrence of `from` (not empty) replaced by `to`, left to right; the bytes are compared
// exactly, which is also right for UTF-8 text. An empty `from` changes nothing.
inline std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

// The character references of HTML and XML text decoded once, in one pass: the named ones these
// readers meet ("&lt;", "&gt;", "&quot;", "&apos;", "&amp;", and "&nbsp;" as a plain space) and
// every numeric one ("&#39;", "&#x27;") as UTF-8. "&amp;lt;" becomes "&lt;"; a reference that is
// unknown, unfinished or names no character stays as written.
inline std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = text[i] == '&' ? text.find(';', i + 1) : std::string_view::npos;
    if (end == std::string_view::npos || end - i > 10) {
      out.push_back(text[i++]);
      continue;
    }
    const std::string_view name = text.substr(i + 1, end - i - 1);
    std::string decoded;
    if (name == "lt") decoded = "<";
    else if (name == "gt") decoded = ">";
    else if (name == "quot") decoded = "\"";
    else if (name == "apos") decoded = "'";
    else if (name == "amp") decoded = "&";
    else if (name == "nbsp") decoded = " ";
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      unsigned long code = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int v = c >= '0' && c <= '9' ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (v < 0 || code > 0x10FFFF) { ok = false; break; }
        code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
      }
      ok = ok && code != 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
      if (ok) append_utf8(decoded, static_cast<std::uint32_t>(code));
    }
    if (decoded.empty()) {
      out.push_back(text[i++]);
      continue;
    }
    out += decoded;
    i = end + 1;
  }
  return out;
}

}  // namespace velk::util
