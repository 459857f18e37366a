#pragma once
// Small pieces the tools of this module share.
#include <string>
#include <string_view>

#include "helpers/text.hpp"
#include "helpers/unicode.hpp"

namespace velk::code::exec {

// One single-quoted shell word.
inline std::string q(std::string_view text) { return helpers::shell_quote(text); }

inline std::string trimmed(std::string_view text) { return std::string(helpers::trim(text)); }

// A text in the user's language (English, German, Spanish).
std::string pick3(std::string_view en, std::string_view de, std::string_view es);

// The text up to its first line feed.
std::string_view first_line(std::string_view text);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A here-document delimiter that no line of `body` equals.
std::string heredoc_delimiter(std::string_view stem, std::string_view body);

}  // namespace velk::code::exec
