#pragma once
// The local model server's user texts in the six interface languages, looked up by code in the
// current interface language.
#include <initializer_list>
#include <string>
#include <string_view>

#include "i18n/i18n.hpp"

namespace velk::ollama {

// The text of a code in the current language; the code itself for an unknown code.
std::string text(std::string_view code);
std::string text_in(std::string_view code, i18n::Lang lang);
// text(code) with "{0}", "{1}", ... replaced by the values.
std::string textf(std::string_view code, std::initializer_list<std::string_view> values);

// Whether the table has the code in all six languages (for tests of the table itself).
bool has_text(std::string_view code);

}  // namespace velk::ollama
