/*
 * Splits the attribute at commas and turns each non-empty piece into a normalised path.
 */
#include "code/exec/claims.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "helpers/unicode.hpp"

namespace velk::code::exec {

using helpers::trim;
using helpers::split_on;

std::vector<std::string> claims_attr(std::optional<std::string_view> claims, std::string_view session_folder,
                                     const NormalizePath& normalize_path) {
  std::vector<std::string> paths;
  if (!claims) return paths;
  for (auto piece : split_on(*claims, ",")) {
    piece = trim(piece);
    if (piece.empty()) continue;
    // Tested before the "./" prefixes go and the folder is joined, since these paths do not depend
    // on the session folder. With folder "/s", "././b" becomes "b", then "/s/b".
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
