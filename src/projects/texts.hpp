#pragma once
// The user texts of the project store and commands, in the interface language.
#include <initializer_list>
#include <string>
#include <string_view>

#include "i18n/i18n.hpp"

namespace velk::projects {

// The text of a project_* key with {0}, {1}, ... filled; the key itself for an unknown key.
std::string message(std::string_view key, std::initializer_list<std::string_view> values = {});
std::string message_in(i18n::Lang lang, std::string_view key, std::initializer_list<std::string_view> values = {});

}  // namespace velk::projects
