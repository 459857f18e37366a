/*
 * Splits text at commas and Unicode white space into views of the caller's text, which must
 * outlive them.
 */
#include "sandbox/package_names.hpp"


#include "helpers/unicode.hpp"

namespace velk::sandbox {

using helpers::is_white_space;

std::vector<std::string_view> package_names(std::string_view text) {
  return helpers::split_chars(text, [](char32_t c) { return c == ',' || is_white_space(c); });
}

}  // namespace velk::sandbox
