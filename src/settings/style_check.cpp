/*
 * Decides whether a style id exists: built-in names pass at once, other ids must pass a character
 * and length check before they become a file name, and the file's status then gives the answer.
 */
#include "settings/style_check.hpp"

#include <array>
#include <system_error>

#include "util/paths.hpp"

namespace velk::styles {
namespace {

bool valid_own_id(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path styles_folder() {
  return util::data_dir() / "profile" / "styles";
}

bool style_exists(std::string_view id, const std::filesystem::path& folder) {
  static constexpr std::array<std::string_view, 5> kBuiltIn = {"short", "normal", "detailed",
                                                               "learning", "explaining"};
  for (auto b : kBuiltIn)
    if (id == b) return true;
  // Dots and slashes fail here, so "../mine" is refused before the path below is built.
  if (!valid_own_id(id)) return false;
  std::error_code ec;
  auto status = std::filesystem::status(folder / (std::string(id) + ".md"), ec);
  return !ec && std::filesystem::is_regular_file(status);
}

bool style_exists(std::string_view id) { return style_exists(id, styles_folder()); }

}  // namespace velk::styles
