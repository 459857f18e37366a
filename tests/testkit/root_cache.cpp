#include "testkit/root_cache.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velk::testkit {
namespace fs = std::filesystem;

namespace {

bool usable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  return fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

fs::path root_cache_dir() {
  if (const char* set = std::getenv("VELK_TEST_ROOT_CACHE"); set && *set) return set;
  const fs::path machine = "/var/cache/velk-test";
  if (usable(machine)) return machine;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/' && usable(fs::path(xdg) / "velk-test")) {
    return fs::path(xdg) / "velk-test";
  }
  // The test runner gives every test binary a home of its own; the account's home is the shared one.
  fs::path home;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  const fs::path account = home.empty() ? fs::temp_directory_path() / "velk-test-cache" : home / ".cache" / "velk-test";
  usable(account);
  return account;
}

}  // namespace velk::testkit
