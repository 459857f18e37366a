#pragma once
// Text helpers of the desktop actions: match keys, trimming, shortening and the six-language labels
// that the live view shows for each action.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::desktop {

std::string trim(std::string_view text);
// Unicode lower case.
std::string lower(std::string_view text);
// Match key: lower case, every character that is neither a letter nor a digit a space, white space
// collapsed, trimmed.
std::string normalize_label(std::string_view text);
// The match key without its spaces.
std::string squeeze(std::string_view key);
// At most `max` characters; a cut text gets "…".
std::string truncate_chars(std::string_view text, std::size_t max);
// Characters (code points).
std::size_t char_count(std::string_view text);
// A decimal 32-bit signed number with an optional sign and nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text);
// Removes every leading and trailing character of `set` (UTF-8 aware).
std::string strip_chars(std::string_view text, std::initializer_list<std::string_view> set);

// The text in the current language: German and Spanish as given, French, Italian and Chinese from
// the core's table of further languages (found by the English text).
std::string_view tr(std::string_view en, std::string_view de, std::string_view es);

// The label of an action code ("act_click", ...) in the current language with {0} filled, passed
// through the runtime wording filter.
std::string action_label(std::string_view code, std::string_view arg = {});

}  // namespace velk::desktop
