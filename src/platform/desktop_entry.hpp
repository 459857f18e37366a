#pragma once
// Pieces of freedesktop desktop entries (.desktop files) that this program writes for itself.
#include <filesystem>
#include <string>

namespace velk::platform {

// One argument of an Exec line: double-quoted with ", `, $ and \ escaped, then escaped again as
// a desktop-entry string value, and every % doubled, so the launcher hands it over unchanged.
std::string exec_argument(const std::string& argument);

}  // namespace velk::platform
