#pragma once
// The chat agent's texts for the user (status notes, step texts, the answers a run ends with and
// command failures), in the six interface languages, looked up by key in the current language.
#include <initializer_list>
#include <string>
#include <string_view>

#include "i18n/i18n.hpp"

namespace velk::agent {

// The text of `key` in `lang`, placeholders "{0}", "{1}", ... filled in order; an unknown key
// gives the key itself.
std::string ui_text(std::string_view key, std::initializer_list<std::string_view> values = {});
std::string ui_text_in(i18n::Lang lang, std::string_view key, std::initializer_list<std::string_view> values = {});

// Texts for models: German for a German interface, English otherwise.
bool prompt_german();

}  // namespace velk::agent
