#include "code/tools/output_lines.hpp"

#include "helpers/unicode.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace velk::code::tools {

namespace {

using helpers::trim;

std::optional<double> read_float(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<CommandEntry> parse_command_line(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  CommandEntry out;
  out.name = std::string(line.substr(0, tab));
  std::string_view rest = line.substr(tab + 1);
  const std::size_t second = rest.find('\t');
  out.file = std::string(rest.substr(0, second));
  if (second != std::string_view::npos) {
    std::string_view description = rest.substr(second + 1);
    while (description.starts_with('#')) description.remove_prefix(1);
    out.description = std::string(trim(description));
  }
  return out;
}

std::optional<GitLogEntry> parse_log_line(std::string_view line) {
  auto parts = helpers::split_on(line, "\x1f");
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
  if (seconds_text.starts_with('+')) seconds_text.remove_prefix(1);
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(seconds_text.data(), seconds_text.data() + seconds_text.size(), seconds);
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (ec == std::errc{} && end == seconds_text.data() + seconds_text.size() && !seconds_text.empty() &&
      seconds <= kLimit && seconds >= -kLimit)
    out.date = seconds * 1000;
  out.remote = out.name.find('/') != std::string::npos && (!out.upstream.empty() || out.name.starts_with("origin/"));
  return out;
}

std::optional<GitRemote> parse_remote_line(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return GitRemote{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))};
}

std::optional<NameStatus> parse_name_status_line(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos || tab == 0) return std::nullopt;
  std::size_t len = 0;
  helpers::decode_char(line, 0, len);
  return NameStatus{std::string(line.substr(tab + 1)), std::string(line.substr(0, std::min(len, tab))), 0, 0};
}

std::optional<GpuLine> parse_gpu_line(std::string_view line) {
  const std::size_t comma = line.rfind(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto mib = read_float(trim(line.substr(comma + 1)));
  if (!mib) return std::nullopt;
  return GpuLine{std::string(trim(line.substr(0, comma))), "nvidia-smi", std::round(*mib / 1024.0 * 10.0) / 10.0};
}

std::optional<TagRow> parse_tag_row(std::string_view tag, std::string_view size_column, std::string_view input_column) {
  // Every «([\d.]+)\s*(GB|MB|KB)» of the size column, converted to GB; the smallest wins.
  std::optional<double> smallest;
  const std::string_view s = size_column;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view number = s.substr(i, j - i);
    std::size_t k = j, len = 0;
    while (k < s.size() && helpers::is_white_space(helpers::decode_char(s, k, len))) k += len;
    std::string_view unit = s.substr(k, 2);
    double divisor = unit == "GB" ? 1.0 : unit == "MB" ? 1024.0 : unit == "KB" ? 1024.0 * 1024.0 : 0.0;
    if (divisor > 0) {
      if (auto value = read_float(number)) {
        double gb = *value / divisor;
        if (!smallest || gb < *smallest) smallest = gb;
      }
      i = k + 2;
    } else {
      i = j;
    }
  }
  if (!smallest) return std::nullopt;
  return TagRow{std::string(tag), *smallest, std::string(trim(input_column))};
}

std::optional<DigestLine> parse_digest_line(std::string_view line) {
  const std::size_t gap = line.find("  ");
  if (gap == std::string_view::npos) return std::nullopt;
  return DigestLine{std::string(trim(line.substr(gap + 2))), std::string(trim(line.substr(0, gap)))};
}

std::vector<std::string_view> package_words(std::string_view rest) {
  std::vector<std::string_view> out;
  for (std::string_view word : helpers::split_white_space(rest)) {
    if (out.size() == 200) break;
    if (word.size() > 100) continue;
    bool ok = true;
    for (char c : word)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
                  c == '_' || c == ':' || c == '-');
    if (ok) out.push_back(word);
  }
  return out;
}

}  // namespace velk::code::tools
