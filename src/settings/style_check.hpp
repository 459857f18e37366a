#pragma once
// The one check whether an answer-style id names a style that exists.
#include <filesystem>
#include <string_view>

namespace velk::styles {

// True for "short", "normal", "detailed", "learning", "explaining", and for an id of 1 to 40
// characters from a-z, 0-9 and "-" whose file "<id>.md" in the styles folder is a file.
// Never creates anything; a failed lookup counts as false.
bool style_exists(std::string_view id);
bool style_exists(std::string_view id, const std::filesystem::path& styles_folder);

// The folder of the user's own styles: profile/styles in the data folder.
std::filesystem::path styles_folder();

}  // namespace velk::styles
