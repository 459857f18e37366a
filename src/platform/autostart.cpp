/*
 * Switches start at login on and off by writing or deleting one desktop entry file, whose path
 * comes from a single function that the other operations share. The file is the only state:
 * nothing is cached, so a change made by the desktop's own settings shows at the next query.
 */
#include "platform/autostart.hpp"

#include <fmt/format.h>

#include <fstream>

#include "platform/desktop_entry.hpp"
#include "platform/known_folders.hpp"
#include "util/atomic_write.hpp"

namespace velk::platform {
namespace fs = std::filesystem;

fs::path autostart_entry_path(const AutostartConfig& config) {
  fs::path base = config.config_home.empty() ? config_home() : config.config_home;
  return base / "autostart" / "velk.desktop";
}

std::string autostart_entry(const fs::path& program) {
  std::string entry;
  entry += "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=VELK\n";
  // The program path is quoted as one argument and the flag is added outside the quotes, so a path
  // with blanks still works.
  entry += "Exec=" + exec_argument(program.string()) + " --autostart\n";
  entry += "Terminal=false\n";
  entry += "X-GNOME-Autostart-enabled=true\n";
  return entry;
}

std::expected<void, std::string> enable_start_at_login(const fs::path& program, const AutostartConfig& config) {
  fs::path path = autostart_entry_path(config);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  return util::write_atomic(path, autostart_entry(program));
}

std::expected<void, std::string> disable_start_at_login(const AutostartConfig& config) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so switching off twice succeeds.
  fs::remove(autostart_entry_path(config), ec);
  if (ec) return std::unexpected(fmt::format("cannot remove the autostart entry: {}", ec.message()));
  return {};
}

bool start_at_login_enabled(const AutostartConfig& config) {
  std::ifstream in(autostart_entry_path(config));
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    // One such line switches the entry off wherever it stands, even after an enabling line.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

}  // namespace velk::platform
