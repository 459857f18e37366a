#include "code/agent/error_lines.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "helpers/unicode.hpp"

namespace velk::code::agent {

using helpers::trim;
using helpers::to_lower;
using helpers::split_on;

namespace {

// ASCII letters, digits and - . _ ~ stay; a blank becomes `blank` when given; every other byte "%XX".
std::string encode(std::string_view text, char blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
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

std::vector<std::string_view> error_lines(std::string_view output) {
  static constexpr std::array<std::string_view, 7> kWords = {"error", "fehler", "failed", "fehlgeschlagen",
                                                             "not found", "denied", "cannot"};
  std::vector<std::string_view> remaining, errors;
  for (auto line : split_on(output, "\n")) {
    line = trim(line);
    // The wrappers around a tool's output (result and outside-text tags) are never the error.
    if (line.empty() || line.starts_with("exit code") || line.ends_with(":") || line.starts_with("<result") ||
        line.starts_with("</result") || line.starts_with("<untrusted") || line.starts_with("</untrusted"))
      continue;
    remaining.push_back(line);
    auto lower = to_lower(line);
    for (auto w : kWords)
      if (lower.find(w) != std::string::npos) {
        errors.push_back(line);
        break;
      }
  }
  if (!errors.empty()) {
    if (errors.size() > 4) errors.erase(errors.begin(), errors.end() - 4);
    return errors;
  }
  if (remaining.empty()) return {};
  return {remaining.back()};
}

}  // namespace velk::code::agent
