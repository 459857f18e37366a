#pragma once
// User texts of the model client in the six interface languages.
#include <initializer_list>
#include <string>
#include <string_view>

namespace velk::llm_client {

// The current interface language ("de", "en", "es", "fr", "it", "zh"): the setting `language`
// once applied, else the system's language.
std::string ui_language();
// Applies the setting `language` ("", "auto" or a code).
void set_ui_language(std::string_view setting);

// The text of a key in the current language (English when the language lacks it; the key itself
// for an unknown key).
std::string text(std::string_view key);
std::string text_in(std::string_view key, std::string_view language);

// Replaces {0}, {1}, ... by the arguments, in one pass (an argument's own braces stay as they are).
std::string fill(std::string_view templ, std::initializer_list<std::string_view> args);

// text(key) filled with the arguments.
std::string textf(std::string_view key, std::initializer_list<std::string_view> args);

// German for German, Spanish for Spanish, English for every other interface language.
std::string three_language_text(std::string en, std::string de, std::string es);

}  // namespace velk::llm_client
