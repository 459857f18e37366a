#pragma once
// Small text comparisons and rewrites that many stores share.
#include <string>
#include <string_view>

namespace velk::helpers {

// Equal when ASCII letters are compared without regard to case (other bytes exactly).
bool ascii_iequals(std::string_view a, std::string_view b);
// The words between runs of Unicode white space joined by single blanks.
std::string collapse_white_space(std::string_view text);

}  // namespace velk::helpers
