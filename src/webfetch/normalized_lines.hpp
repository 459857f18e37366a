#pragma once
// The lines of a fetched page's text as the reader hands them on.
#include <string>
#include <string_view>
#include <vector>

namespace velk::webfetch {

// Lines with white-space runs collapsed to one blank and both ends trimmed; empty lines dropped.
std::vector<std::string> normalized_lines(std::string_view text);

}  // namespace velk::webfetch
