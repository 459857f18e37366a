#pragma once
// The texts of the answer checks: verification cycles, escalation, independent review and side
// questions, in the interface language (all six).
#include <initializer_list>
#include <string>
#include <string_view>

namespace velk::agent {

// The user text of `key` with "{0}", "{1}", ... filled in order; an unknown key gives the key.
std::string check_text(std::string_view key, std::initializer_list<std::string_view> values = {});
// The model prompt of `key` in the interface language, filled the same way.
std::string check_prompt(std::string_view key, std::initializer_list<std::string_view> values = {});

}  // namespace velk::agent
