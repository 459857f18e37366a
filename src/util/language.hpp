#pragma once
// The interface language: one of "de", "en", "es", "fr", "it", "zh".
#include <optional>
#include <string>
#include <string_view>

namespace velk::util {

// Reads a language code: trims, keeps the part before the first "_" or "-", trims again and
// lower-cases ASCII letters. One of the six interface languages, or none ("auto", "", "pt", ...).
std::optional<std::string> language_code(std::string_view text);

// The user's interface language as the system states it (a locale name such as "de_CH.UTF-8",
// from LANGUAGE, LC_ALL, LC_MESSAGES or LANG, the first one set); empty when none is set.
std::string system_ui_locale();

// Maps a system locale to an interface language by its primary language: zh, de, es, fr and it
// map to themselves, every other language (and an empty or "C" locale) to "en".
std::string language_for_locale(std::string_view locale);

// Decides the interface language from the setting `language`: a known code wins; an empty value,
// "auto" or an unknown code follow the system's interface language (`system_locale`).
std::string resolve_language(std::string_view setting, std::string_view system_locale);
// The same with the system's locale read from the environment.
std::string resolve_language(std::string_view setting);

}  // namespace velk::util
