/*
 * Splits single lines of git output into records with owned strings, so the results outlive the
 * line passed in. Log and branch lines are checked by their number of fields, remote lines by the
 * presence of a tab. A malformed branch date does not reject the line.
 */
#include "code/tools/output_lines.hpp"

#include "helpers/unicode.hpp"

#include <charconv>
#include <limits>

namespace velk::code::tools {

std::optional<GitLogEntry> parse_log_line(std::string_view line) {
  auto parts = helpers::split_on(line, "\x1f");
  // The count must be exact, so a separator inside the subject also rejects the line.
  if (parts.size() != 6) return std::nullopt;
  return GitLogEntry{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                     std::string(parts[3]), std::string(parts[4]), std::string(parts[5])};
}

std::optional<GitBranch> parse_branch_line(std::string_view line) {
  auto parts = helpers::split_on(line, "\t");
  if (parts.size() < 4) return std::nullopt;
  if (parts[1].size() >= 5 && parts[1].ends_with("/HEAD")) return std::nullopt;
  GitBranch out;
  out.current = parts[0] == "*";
  out.name = std::string(parts[1]);
  out.upstream = std::string(parts[2]);
  std::string_view seconds_text = parts[3];
  // from_chars does not accept a leading plus sign.
  if (seconds_text.starts_with('+')) seconds_text.remove_prefix(1);
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(seconds_text.data(), seconds_text.data() + seconds_text.size(), seconds);
  // Keeps the conversion to milliseconds from overflowing. Seconds beyond it, or text that is not
  // entirely a number, leave the date at 0.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (ec == std::errc{} && end == seconds_text.data() + seconds_text.size() && !seconds_text.empty() &&
      seconds <= kLimit && seconds >= -kLimit)
    out.date = seconds * 1000;
  out.remote = out.name.find('/') != std::string::npos && (!out.upstream.empty() || out.name.starts_with("origin/"));
  return out;
}

std::optional<GitRemote> parse_remote_line(std::string_view line) {
  // Only the first tab separates; later ones stay in the url.
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return GitRemote{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))};
}

}  // namespace velk::code::tools
