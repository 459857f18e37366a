#pragma once
// The telling lines of a command's output, for the code agent's reports.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code::agent {

// The telling lines of a command output: the last four lines with an error word, else the last
// remaining line, else nothing. Views into `output`.
std::vector<std::string_view> error_lines(std::string_view output);

}  // namespace velk::code::agent
