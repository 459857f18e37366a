/*
 * Filters lines, ids and folder entries into lists for other modules. The toolset report is parsed
 * into two sets first, which the id filter then consults; the two folder walks use error codes, so
 * an unreadable folder gives an empty list.
 */
#include "helpers/listing.hpp"

#include <algorithm>

#include "helpers/unicode.hpp"

namespace velk::helpers {

namespace toolsets {
ToolsetReport read_toolset_report(std::string_view output) {
  ToolsetReport report;
  for (auto line : split_lines(output)) {
    // 10 and 6 are the prefix lengths with their space; repeated ids collapse in the sets.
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
}  // namespace toolsets

namespace chats {
std::vector<nlohmann::json> listing_step(const std::filesystem::path& folder, const ReadChatFile& read_chat_file) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A failed step ends the walk but keeps the entries gathered so far.
    if (ec) break;
    if (auto chat = read_chat_file(*it)) out.push_back(std::move(*chat));
  }
  return out;
}
}  // namespace chats

namespace maintenance {
std::vector<std::filesystem::path> backup_dirs(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status looks at the link itself; status() would follow it and list a linked
    // directory as a real one.
    auto status = it->symlink_status(type_ec);
    // A separate error code lets one unreadable entry be skipped without ending the walk.
    if (type_ec) continue;
    if (status.type() == std::filesystem::file_type::directory) out.push_back(it->path());
  }
  return out;
}
}  // namespace maintenance

}  // namespace velk::helpers
