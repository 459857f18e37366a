/*
 * Builds the data and log folder paths from HOME, which is read anew on each call and counts as
 * unset when empty, with logs nested inside data.
 */
#include "util/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace velk::util {

std::filesystem::path data_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home && *home) ? std::filesystem::path(home) : std::filesystem::path(".");
  auto dir = base / ".velk";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::filesystem::path logs_dir() {
  auto dir = data_dir() / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace velk::util
