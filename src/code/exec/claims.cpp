#include "code/exec/claims.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "helpers/unicode.hpp"

namespace velk::code::exec {

using helpers::trim;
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

}  // namespace velk::code::exec
