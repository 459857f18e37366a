#pragma once
// Unicode-aware text helpers the settings and the vault share: trimming of Unicode white space,
// counting and cutting by scalar values, lower case.
#include <cstddef>
#include <string>
#include <string_view>

namespace velk::settings::text {

// Removes Unicode White_Space characters from both ends (bytes that are not valid UTF-8 are
// never removed).
std::string_view trim(std::string_view text);

// Number of Unicode scalar values (an invalid byte counts as one).
std::size_t char_count(std::string_view text);

// The first `count` scalar values.
std::string first_chars(std::string_view text, std::size_t count);

// The last `count` scalar values.
std::string last_chars(std::string_view text, std::size_t count);

// Unicode simple lower case of every scalar value.
std::string to_lower(std::string_view text);

// True when the text is valid UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace velk::settings::text
