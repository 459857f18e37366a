#pragma once
// The sandbox's tool-set report and the ids it leaves installed.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::toolsets {

// The sandbox's report: "INSTALLED <id>" and "IMAGE <id>" lines.
struct ToolsetReport {
  std::set<std::string> installed, image;
};
ToolsetReport read_toolset_report(std::string_view output);

// Table ids that are installed, not part of the image (tested only when the image set is not
// empty) and not in `leave_out`, in table order.
std::vector<std::string> user_installed(const std::vector<std::string>& table, const ToolsetReport& report,
                                        const std::vector<std::string>& leave_out);

// Ids of the tool-set table (in table order) that the installed set contains.
std::vector<std::string> installed_ids(const std::vector<std::string>& table, const std::set<std::string>& installed);

}  // namespace velk::toolsets
