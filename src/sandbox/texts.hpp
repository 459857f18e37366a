#pragma once
// The sandbox's user texts in the six interface languages, picked by the current language.
// Texts that exist only in German and English give English for every language but German.
#include <initializer_list>
#include <string>
#include <string_view>

#include "i18n/i18n.hpp"

namespace velk::sandbox {

// The text of `key` in `lang` (the current language when omitted), "{0}", "{1}"… filled; the key
// itself for an unknown key.
std::string text(std::string_view key, std::initializer_list<std::string_view> values = {});
std::string text_in(i18n::Lang lang, std::string_view key, std::initializer_list<std::string_view> values = {});

// The message as the window gets it: runtime names adapted to the active runtime ("WSL2" becomes
// "VM" or "Container", "wsl --import" becomes "container import" locally), except for the codes
// that name WSL itself.
std::string error_text(std::string_view code, std::string text);
// text(key, values) through error_text with the key as its code.
std::string message(std::string_view key, std::initializer_list<std::string_view> values = {});

}  // namespace velk::sandbox
