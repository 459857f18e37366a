/*
 * Builds a new record from the version and path helpers on each call.
 */
#include "util/app_info.hpp"

#include "util/output_decode.hpp"
#include "util/paths.hpp"
#include "util/version.hpp"
#include "util/workspace.hpp"

namespace velk::util {

AppInfo app_info() {
  AppInfo info;
  info.name = "VELK";
  info.version = std::string(version());
  info.build = "release";
  // A Linux path is plain bytes and need not be valid UTF-8, which JSON text must be.
  info.data_dir = lossy_utf8(data_dir().native());
  info.workspace_dir = lossy_utf8(default_workspace_path().native());
  info.log_file = lossy_utf8((logs_dir() / "velk.log").native());
  info.uninstaller_available = uninstaller_path().has_value();
  return info;
}

}  // namespace velk::util
