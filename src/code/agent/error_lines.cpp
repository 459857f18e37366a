/*
 * Sorts the lines of a command's output in one pass into kept lines and error hits, so the
 * fallback needs no second scan.
 */
#include "code/agent/error_lines.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "helpers/unicode.hpp"

namespace velk::code::agent {

using helpers::trim;
using helpers::to_lower;
using helpers::split_on;

std::vector<std::string_view> error_lines(std::string_view output) {
  static constexpr std::array<std::string_view, 7> kWords = {"error", "fehler", "failed", "fehlgeschlagen",
                                                             "not found", "denied", "cannot"};
  std::vector<std::string_view> remaining, errors;
  for (auto line : split_on(output, "\n")) {
    // Trimming comes first, so indentation or a trailing carriage return cannot hide a prefix or
    // the final colon from the checks below.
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
        // One hit is enough: "error: cannot open" would otherwise be listed twice and use up two
        // of the four places.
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
