#pragma once
// The local API's and sign-in's own user texts in the six interface languages.
#include <string>
#include <string_view>

namespace velk::proxy {

// The text of a key in the current interface language (English when the key has no text in it;
// the key itself for an unknown key).
std::string text(std::string_view key);
std::string text_in(std::string_view key, std::string_view language);

}  // namespace velk::proxy
