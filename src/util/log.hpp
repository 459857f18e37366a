#pragma once
// One helper for every diagnostic line: "[VELK][AREA] text" on standard error, which is the log
// file once the entry has redirected it.
#include <fmt/format.h>

#include <string_view>

namespace velk::util {

// Writes "[VELK][<area>] <text>\n" to standard error in one write, so lines from several threads
// never interleave. `area` is upper case ("SANDBOX", "LLM"); an empty area writes "[VELK] text".
void log(std::string_view area, std::string_view text);

// As log(), and the same line also on the standard error the program started with, when the log
// file has taken its place: for failures the person who started the program must see.
void log_loud(std::string_view area, std::string_view text);

template <typename... Args>
void logf(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  log(area, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velk::util
