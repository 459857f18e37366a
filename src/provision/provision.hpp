#pragma once
// Setting the sandbox up: the driver that chooses between the signed prebuilt image and the local
// build from the base system, the checked downloads both use, the build, the preparation run with
// its progress, finishing and hardening, and the workspace's backup, removal and restore. Every
// user-visible outcome is one localized text; progress goes only into the shared progress record.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/state.hpp"

namespace velk::provision {

// ---- checked downloads (download.cpp) ----------------------------------------------------------
// SHA-256 of a file as 64 lower-case hex digits (1 MiB reads), or the open/read error's text.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);
// Two lower-case hex digits per byte.
std::string hex_lower(std::string_view bytes);
// The part file of a download: the last extension replaced by "part" (or "part" added).
std::filesystem::path part_path(const std::filesystem::path& destination);
// Streams `url` into the part file while hashing it; the part file becomes `destination` only when
// its SHA-256 equals `sha256`. Progress: downloading 0..share, then verifying at share.
// Errors: the localized download_failed or sandbox_checksum_mismatch (naming the file).
std::expected<void, std::string> download_checked(const sandbox::SandboxHandle& sandbox, const std::string& url,
                                                  const std::filesystem::path& destination, const std::string& sha256,
                                                  float share);

// ---- the signed image (image.cpp) --------------------------------------------------------------
// <sandbox_images base>/2/<name>.
std::string image_url(std::string_view name);
enum class ImageOutcome { installed, not_available };
// Fetches and verifies the manifest and its signature, then downloads and installs the image for
// the active runtime. not_available: the manifest could not be fetched (or this build has no key).
std::expected<ImageOutcome, std::string> install_image(const sandbox::SandboxHandle& sandbox,
                                                       const std::filesystem::path& dir);

// ---- the local build (build.cpp) ---------------------------------------------------------------
// <ubuntu_images base>/ubuntu-base/releases/24.04/release/<archive>.
std::string base_archive_url();
// Makes sure the verified base archive lies in `dir` and imports it as the sandbox.
std::expected<void, std::string> build_from_base(const sandbox::SandboxHandle& sandbox,
                                                 const std::filesystem::path& dir);
bool is_vm_platform_error(std::string_view text);

// ---- the Debian root (debian.cpp) -------------------------------------------------------------
struct Config;
// The packages of the Debian root: the sandbox's own programs, the agents' tools and the desktop.
const std::vector<std::string>& default_debian_packages();
// An archive address fit for a sources line: http or https, a host, and only the characters of a
// plain address (no blank, no line break, no option brackets).
bool valid_mirror(std::string_view url);
// What runs in the new root at the end of its build: the user velk (31337) with its folders, the
// languages, no service starts, apt's settings, the lists' stamp, the preloaded archives.
std::string debian_customize_script(const std::vector<std::string>& preload);
// mmdebstrap's arguments (the tar goes to standard output).
std::vector<std::string> mmdebstrap_args(const Config& config);
// "debian-<suite>-<16 hex digits>": the digest of everything that goes into the build.
std::string debian_root_name(const Config& config);
// The root's archive in the cache (the configured one, else `dir`): the one there, or built under
// the cache's lock for that name, so parallel builds of the same root wait for one another.
std::expected<std::filesystem::path, std::string> debian_root_archive(const sandbox::SandboxHandle& sandbox,
                                                                     const std::filesystem::path& dir);
// The archive, imported as the sandbox (removed afterwards unless a shared cache keeps it).
std::expected<void, std::string> build_debian(const sandbox::SandboxHandle& sandbox, const std::filesystem::path& dir);

// ---- finishing and hardening (finish.cpp) ------------------------------------------------------
// The resolver file the sandbox keeps, and the hardening script (guard for the virtual machine,
// resolver file, empty drive folders).
std::string resolv_conf();
std::string harden_script(bool vm);
// Keeps the sandbox's system configuration as the program needs it; nothing without a system.
std::expected<void, std::string> harden();
// Hardening, time zone, machine identity, the user's folders, a restart; the success text.
std::expected<std::string, std::string> finish_build(const sandbox::SandboxHandle& sandbox);

// ---- the OS preparation run (prepare.cpp) ------------------------------------------------------
std::expected<void, std::string> run_preparation(const sandbox::SandboxHandle& sandbox);

// ---- the workspace (workspace.cpp) -------------------------------------------------------------
inline constexpr std::string_view kBackupName = "sandbox-workspace-backup.tar";
// Saves /home/velk/workspace into `backup`. An existing backup is kept aside (never overwritten)
// and a fresh one is always taken, and checked, before anything is removed.
std::expected<void, std::string> backup_workspace(const sandbox::SandboxHandle& sandbox,
                                                  const std::filesystem::path& backup);
// Removes the active runtime's sandbox.
std::expected<void, std::string> remove_sandbox();
// Unpacks the backup into /home/velk (files newer than the backup's stay), gives the workspace to
// velk and deletes the backup; a failure keeps it and names it.
std::expected<void, std::string> restore_workspace(const sandbox::SandboxHandle& sandbox,
                                                   const std::filesystem::path& backup);

// ---- the driver (provision.cpp) ----------------------------------------------------------------
// Detects what the active runtime holds and chains the parts above; the success or failure text.
std::expected<std::string, std::string> provision(const sandbox::SandboxHandle& sandbox,
                                                  const std::filesystem::path& dir);
// The command's frame around it: the busy checks, the set-up lock, the phase reset and the fresh
// detection. `before` runs once the run is certain (the desktop's stop).
std::expected<std::string, std::string> run_provisioning(const sandbox::SandboxHandle& sandbox,
                                                         const std::filesystem::path& dir);

// The detection that chooses the path. On the Linux sandbox a runtime without an installed root
// (standing on the host's folders) counts as no sandbox.
sandbox::DistroCheck detect(const sandbox::SandboxHandle& sandbox);

// Hands the network guard and the virtual machine to the runtime (once at start-up).
void install_runtime_parts(bool allow_lan);

}  // namespace velk::provision
