#pragma once
// What provisioning takes from the build, the environment and tests: the image's verification key
// and the base system's digest (build values; only a test build lets VELK_SANDBOX_IMAGE_KEY and
// VELK_SANDBOX_BASE_SHA256 replace them, util/build_values.hpp), the Debian root's archive
// and its package list, every time limit, the host's time zone and the two desktop wrappers the
// image overlay installs.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::provision {

struct Config {
  std::string image_key;    // Ed25519 public key of the image manifest, 64 hex digits; empty: none
  std::string base_sha256;  // SHA-256 of the base root file system archive; empty: none pinned
  std::chrono::milliseconds manifest_connect{10'000};
  std::chrono::milliseconds manifest_limit{30'000};
  std::chrono::milliseconds download_limit{10'800'000};
  std::chrono::milliseconds backup_limit{3'600'000};
  std::chrono::milliseconds restore_limit{3'600'000};
  std::chrono::milliseconds probe_limit{60'000};
  std::chrono::milliseconds prepare_limit{10'800'000};
  std::chrono::milliseconds overlay_limit{120'000};
  std::chrono::milliseconds finish_limit{120'000};
  std::chrono::milliseconds harden_limit{30'000};
  std::chrono::milliseconds remove_limit{120'000};
  std::chrono::milliseconds convert_limit{1'800'000};
  std::chrono::milliseconds move_limit{10'800'000};
  std::chrono::milliseconds program_list_limit{300'000};
  std::chrono::milliseconds reinstall_limit{3'600'000};
  // The Debian root, the local build wherever no Ubuntu base digest is pinned: built with mmdebstrap from Debian's archive, whose signed Release chain (checked
  // with Debian's archive keyring) stands in for a pinned digest. The mirrors are build values
  // (VELK_DEBIAN_MIRROR, VELK_DEBIAN_SECURITY_MIRROR) that VELK_SANDBOX_MIRROR and
  // VELK_SANDBOX_SECURITY_MIRROR replace; only http and https addresses are taken.
  std::string debian_suite = "bookworm";
  std::string debian_mirror;
  std::string debian_security_mirror;
  std::string debian_keyring = "/usr/share/keyrings/debian-archive-keyring.gpg";
  std::vector<std::string> debian_packages;
  // Packages whose archives the root keeps downloaded, not installed (VELK_SANDBOX_ROOT_PRELOAD):
  // a later install of them needs no download.
  std::vector<std::string> debian_preload;
  // Where built roots are kept, one archive per set of inputs (VELK_SANDBOX_ROOT_CACHE). Empty: the
  // data folder, and the archive is removed once the root is in place.
  std::filesystem::path root_cache;
  std::string root_builder = "mmdebstrap";
  std::chrono::milliseconds root_build_limit{10'800'000};
  // The preparation script for a time-zone name: the stored script with the compiled-in Linux Mint
  // keyring; a build without the keyring refuses the local build rather than trust unsigned packages.
  std::function<std::expected<std::string, std::string>(std::string_view)> prepare_script;
  // Whether the build carries that keyring (VELK_MINT_KEYRING).
  bool mint_keyring = false;
  // The host's IANA time zone; empty when unknown.
  std::function<std::string()> time_zone;
  // The desktop's Chromium and confinement wrappers (the same files the desktop installs).
  std::function<std::string()> chromium_wrapper = [] { return std::string(); };
  std::function<std::string()> confine_wrapper = [] { return std::string(); };
};

// Whether the local build takes the Ubuntu base and the Linux Mint preparation (the base's digest
// is pinned and the build carries the Mint keyring) rather than the Debian root: with only one of
// the two values that build could only fail, so the Debian root is built instead.
bool use_ubuntu_base(const Config& config);

// The process-wide configuration (built-in values with the environment's overrides on first use).
Config config();
void set_config(Config config);
// The built-in values with the environment's overrides.
Config default_config();

// The host's IANA time-zone name: TZ (a plain name), /etc/timezone, or the target of
// /etc/localtime below ".../zoneinfo/"; empty when none of them tells.
std::string host_time_zone();

}  // namespace velk::provision
