#pragma once
// Inside the JSON module: the text helpers its parser, writer and sorted writer share. Include
// json.hpp from outside the module.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::json::detail {

// 0-15 for a hexadecimal digit of either case, else -1.
int hex_value(char c);
// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i);
// A text as the writer puts it between quotes: quotes, backslashes and control characters
// escaped, a byte that is not UTF-8 written as U+FFFD.
void write_escaped(std::string& out, std::string_view s);
// The same with the quotes.
void write_string(std::string& out, std::string_view s);
// " at line L column C" of a byte index, counted the way the error texts give positions.
std::string position_text(std::string_view text, std::size_t index);

}  // namespace velk::json::detail
