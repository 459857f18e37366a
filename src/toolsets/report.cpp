#include "toolsets/report.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "helpers/unicode.hpp"

namespace velk::toolsets {

using helpers::trim;
using helpers::split_lines;

ToolsetReport read_toolset_report(std::string_view output) {
  ToolsetReport report;
  for (auto line : split_lines(output)) {
    if (line.starts_with("INSTALLED ")) report.installed.emplace(trim(line.substr(10)));
    else if (line.starts_with("IMAGE ")) report.image.emplace(trim(line.substr(6)));
  }
  return report;
}

std::vector<std::string> user_installed(const std::vector<std::string>& table, const ToolsetReport& report,
                                        const std::vector<std::string>& leave_out) {
  std::vector<std::string> out;
  for (const auto& id : table) {
    if (!report.installed.contains(id)) continue;
    if (!report.image.empty() && report.image.contains(id)) continue;
    if (std::find(leave_out.begin(), leave_out.end(), id) != leave_out.end()) continue;
    out.push_back(id);
  }
  return out;
}

std::vector<std::string> installed_ids(const std::vector<std::string>& table, const std::set<std::string>& installed) {
  std::vector<std::string> out;
  for (const auto& id : table)
    if (installed.contains(id)) out.push_back(id);
  return out;
}

}  // namespace velk::toolsets
