/*
 * Supplies the settings for building the sandbox. config() creates them on first use from build
 * values, the environment and sandbox_os, and hands each caller a copy; set_config() swaps in
 * another set for later calls. Both go through g_mutex, which guards g_config. The time zone and
 * the prepare script are stored as functions, so they are worked out when called and can be
 * replaced along with the rest.
 */
#include "provision/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "helpers/unicode.hpp"
#include "provision/provision.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "util/build_values.hpp"

#ifndef VELK_SANDBOX_IMAGE_KEY
#define VELK_SANDBOX_IMAGE_KEY ""
#endif
#ifndef VELK_UBUNTU_BASE_SHA256
#define VELK_UBUNTU_BASE_SHA256 ""
#endif
#ifndef VELK_DEBIAN_MIRROR
#define VELK_DEBIAN_MIRROR "http://deb.debian.org/debian"
#endif
#ifndef VELK_DEBIAN_SECURITY_MIRROR
#define VELK_DEBIAN_SECURITY_MIRROR "http://deb.debian.org/debian-security"
#endif

namespace velk::provision {
namespace {

std::mutex g_mutex;
std::optional<Config> g_config;

// Unset and empty variables both yield the fallback.
std::string env_or(const char* v, std::string fallback) { return (v && *v) ? std::string(v) : fallback; }

}  // namespace

Config default_config() {
  Config c;
  // Trusted values: the build's own; only a test build lets the environment replace them.
  c.image_key = util::trusted_value("VELK_SANDBOX_IMAGE_KEY", VELK_SANDBOX_IMAGE_KEY);
  c.base_sha256 = util::trusted_value("VELK_SANDBOX_BASE_SHA256", VELK_UBUNTU_BASE_SHA256);
  // Compared with the hasher's lower-case text.
  for (char& ch : c.base_sha256) ch = static_cast<char>(ch >= 'A' && ch <= 'F' ? ch - 'A' + 'a' : ch);
  c.debian_mirror = env_or(std::getenv("VELK_SANDBOX_MIRROR"), VELK_DEBIAN_MIRROR);
  c.debian_security_mirror = env_or(std::getenv("VELK_SANDBOX_SECURITY_MIRROR"), VELK_DEBIAN_SECURITY_MIRROR);
  c.debian_packages = default_debian_packages();
  for (auto word : helpers::split_white_space(env_or(util::test_env("VELK_SANDBOX_ROOT_PRELOAD"), ""))) {
    c.debian_preload.emplace_back(word);
  }
  // The tests' shared cache of built roots (test hooks: the program users run keeps no cache).
  c.root_cache = env_or(util::test_env("VELK_SANDBOX_ROOT_CACHE"), "");
  c.mint_keyring = sandbox_os::has_keyring();
  c.time_zone = [] { return host_time_zone(); };
  c.prepare_script = [](std::string_view tz) -> std::expected<std::string, std::string> {
    if (!sandbox_os::has_keyring()) {
      return std::unexpected(std::string("this build carries no Linux Mint keyring (VELK_MINT_KEYRING), so the "
                                         "sandbox cannot be built from the base system"));
    }
    return sandbox_os::prepare_script(tz);
  };
  return c;
}

// Only the digest's length is tested, 64 being the hex digits of a SHA-256; build_from_base()
// makes the same check.
bool use_ubuntu_base(const Config& c) { return c.base_sha256.size() == 64 && c.mint_keyring; }

Config config() {
  std::lock_guard lock(g_mutex);
  // Runs under g_mutex, which is not recursive: default_config() must not call config() or
  // set_config().
  if (!g_config) g_config = default_config();
  return *g_config;
}

void set_config(Config c) {
  std::lock_guard lock(g_mutex);
  g_config = std::move(c);
}

std::string host_time_zone() {
  // A value starting with `:` or `/` can point to a file instead of naming a zone, so the search
  // goes on.
  if (const char* tz = std::getenv("TZ"); tz && *tz && *tz != ':' && *tz != '/') return tz;
  std::ifstream in("/etc/timezone");
  std::string line;
  if (std::getline(in, line) && !helpers::trim(line).empty()) return std::string(helpers::trim(line));
  std::error_code ec;
  std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  // 9 is the length of `zoneinfo/`: `/usr/share/zoneinfo/Europe/Berlin` gives `Europe/Berlin`.
  // Without a usable link the result is empty.
  if (auto at = target.find("zoneinfo/"); !ec && at != std::string::npos) return target.substr(at + 9);
  return {};
}

}  // namespace velk::provision
