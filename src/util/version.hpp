#pragma once
// The program's version, as the log file, the panic record and the application information show it.
#include <string_view>

namespace velk::util {

inline constexpr std::string_view kVersion = "1.2.10";

}  // namespace velk::util
