#pragma once
// ASCII text pieces for protocol and file-format text (headers, keys, tags, program names), where
// only ASCII letters and white space count. Text a person wrote goes through helpers' Unicode
// routines instead.
#include <string>
#include <string_view>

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

}  // namespace velk::util
