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

std::string form_urlencode(std::string_view text) { return encode(text, '+'); }

std::string percent_encode(std::string_view text) { return encode(text, '\0'); }

namespace code {
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}
}  // namespace code

namespace agent {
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
}  // namespace agent

namespace code::agent {
std::vector<std::string> claims_attr(std::optional<std::string_view> claims, std::string_view session_folder,
                                     const NormalizePath& normalize_path) {
  std::vector<std::string> paths;
  if (!claims) return paths;
  for (auto piece : split_on(*claims, ",")) {
    piece = trim(piece);
    if (piece.empty()) continue;
    if (piece.starts_with("~") || piece.starts_with("/")) {
      paths.push_back(normalize_path(piece));
      continue;
    }
    while (piece.starts_with("./")) piece.remove_prefix(2);
    std::string joined(session_folder);
    joined += '/';
    joined += piece;
    paths.push_back(normalize_path(joined));
  }
  return paths;
}
}  // namespace code::agent

namespace team {
std::string needed_results(const std::vector<PlanPart>& plan,
                           const std::vector<std::optional<std::string>>& results, std::size_t index) {
  std::string out;
  if (index >= plan.size()) return out;
  for (auto need : plan[index].needs) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].number != need) continue;
      if (i < results.size() && results[i]) {
        if (!out.empty()) out += "\n\n";
        out += "Part " + std::to_string(need) + ": " + *results[i];
      }
      break;
    }
  }
  return out;
}
}  // namespace team

}  // namespace velk::helpers
