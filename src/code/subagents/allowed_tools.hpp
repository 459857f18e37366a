#pragma once
// The code agent's tools that a subagent may use.
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::code::subagents {

// The code agent's tools that a subagent keeps: all but the turned-off ones and "task".
std::vector<std::string_view> allowed_tools(const std::vector<std::string>& turned_off);

}  // namespace velk::code::subagents
