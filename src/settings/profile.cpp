/*
 * Resolves where the note lives, turns every read failure it checks for into an empty string, and
 * saves by making the folder first and then handing the trimmed text to the atomic writer, whose
 * result goes straight to the caller.
 */
#include "settings/profile.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "i18n/system_error.hpp"
#include "settings/text_util.hpp"
#include "util/atomic_write.hpp"
#include "util/paths.hpp"

namespace velk::profile {

namespace fs = std::filesystem;

fs::path profile_path(const fs::path& data_dir) { return data_dir / "profile" / "about-me.md"; }

fs::path profile_path() { return profile_path(util::data_dir()); }

std::string read_profile(const fs::path& path) {
  std::error_code ec;
  // Passing ec makes a failed status query count as "not a file" instead of throwing; a folder at
  // this path reads as empty too.
  if (!fs::is_regular_file(path, ec)) return {};
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !settings::text::valid_utf8(text)) return {};
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

std::expected<void, std::string> save_profile(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(i18n::system_error(ec));
  return util::write_atomic(path, std::string(settings::text::trim(text)) + "\n");
}

}  // namespace velk::profile
