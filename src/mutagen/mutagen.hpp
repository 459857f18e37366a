#pragma once
// The live sync of the sandbox home: Mutagen, an outside file-sync program, keeps "/home/velk" of
// the sandbox VM and the cloud's copy mirrored, reaching both ends over SSH. The sandbox end is the
// VM's SSH server on the loopback port; the cloud end is the cloud's SSH service through the local
// tunnel over a websocket (ssh_tunnel). One session, "velk-home", lives in Mutagen's own data
// folder and survives restarts of the program.
//
// The Mutagen folder M: VELK_MUTAGEN_DIR when set (read at every call), else "mutagen" in the data
// folder. M/bin holds the unpacked package (mutagen and mutagen-agents.tar.gz) and the two small
// ssh/scp starters that make Mutagen's SSH client read M/ssh_config; M/data is the daemon's folder;
// M/id_ed25519 the key pair for the cloud end; M/cloud_known_hosts the cloud's host key.
//
// Mutagen is not a Debian package: the download is pinned by a SHA-256 digest that is a build value
// (VELK_MUTAGEN_SHA256); a build without one refuses to install it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh_tunnel/tunnel.hpp"
#include "sync/settings_push.hpp"
#include "util/process.hpp"

namespace velk::mutagen {

inline constexpr std::string_view kSessionName = "velk-home";
inline constexpr std::string_view kPackageVersion = "0.18.1";
inline constexpr std::string_view kKeyPath = "/api/pc/ssh-key";
inline constexpr std::string_view kTunnelPath = "/api/pc/ssh";
inline constexpr std::uint16_t kSandboxSshPort = 16022;

// What the set-up takes of the rest of the program; the defaults are the program's own.
struct Hooks {
  std::function<bool()> local_mode;                          // VELK_SANDBOX is "local"
  std::function<bool()> vm_active;                           // the sandbox runs as the QEMU VM
  std::function<std::expected<void, std::string>()> start_vm;  // the VM running and ready
  std::function<std::uint16_t()> vm_ssh_port;                // the VM's forwarded SSH port
  // The package's digest, 64 hex digits; empty: none pinned, installing is refused.
  std::string package_digest;
  // The package's address; empty: the update server's "/mutagen/<version>/<file>".
  std::string package_url;
  // The starter of the tunnel; none: ssh_tunnel::start.
  std::function<std::expected<ssh_tunnel::Handle, std::string>(const std::string& url, const std::string& token,
                                                               std::function<std::uint64_t()> epoch)>
      start_tunnel;
  std::chrono::milliseconds download_limit{1'800'000};
};
Hooks default_hooks();
// Replaces the hooks (tests); unset members keep the program's own.
void set_hooks(Hooks hooks);
Hooks hooks();

// The cloud session the set-up runs under (the cloud link's base, token and client headers).
struct Session {
  sync::CloudAccess access;
  std::function<std::uint64_t()> epoch;  // the sync epoch in effect; 0 none
  // Whose cloud copy the session mirrors (sync::account_key). Mutagen keeps the state it last
  // synced in its session: one made for another account would take what that account lacks for
  // deletions here, so it is ended and a new one made. Empty: not known, the session is kept.
  std::string account;
};

// ---- the folder ------------------------------------------------------------------------------
std::filesystem::path folder();
std::filesystem::path bin_dir();
std::filesystem::path data_folder();
std::filesystem::path key_path();
std::filesystem::path ssh_config_path();
std::filesystem::path cloud_known_hosts_path();
// The package file of this machine ("mutagen-linux-amd64.tar.gz", arm64 on ARM).
std::string package_file_name();

// The path of the mutagen program when it and the agent bundle are both regular files.
std::optional<std::filesystem::path> installed_paths();

// ---- steps -----------------------------------------------------------------------------------
// Downloads, checks against the pinned digest (before anything is written), unpacks with tar into
// M/bin and deletes the package file whatever the outcome.
std::expected<void, std::string> install();
// The public key line "ssh-ed25519 <key> velk-pc", made once with ssh-keygen and kept.
std::expected<std::string, std::string> ensure_ssh_key();
// "velk-cloud ssh-ed25519 <key>\n" for an acceptable host key text, else nothing.
std::optional<std::string> known_hosts_line(std::string_view host_key);
// Registers the public key with the cloud and writes the cloud's host key to M/cloud_known_hosts.
std::expected<void, std::string> register_key(const Session& session, const std::string& public_key);
// The SSH tunnel to the cloud while signed in: started by the first caller with the session's
// token, its port kept (the set-up and the window's tunnel command share it) until end_tunnel.
std::expected<std::uint16_t, std::string> ensure_tunnel(const Session& session);
// Signing out: the tunnel stops at once (listener and connections) and its token is dropped; the
// next ensure_tunnel, after a new login, starts a new one with the new token.
void end_tunnel();
// The SSH configuration for both ends, and the ssh/scp starters in M/bin that use it.
std::string ssh_config_text(std::uint16_t tunnel_port);
std::expected<void, std::string> write_ssh_config(std::uint16_t tunnel_port);
const std::vector<std::string>& ignore_list();
std::vector<std::string> create_args();

// A prepared run of mutagen with its three variables; "Mutagen is not installed" without it.
std::expected<util::Command, std::string> command(const std::vector<std::string>& args);
// Its standard output, or "mutagen <first argument>: <trimmed standard error>".
std::expected<std::string, std::string> run(const std::vector<std::string>& args, std::chrono::milliseconds limit);

// ---- the live sync ---------------------------------------------------------------------------
// The set-up, strictly in order; its outcome goes to the live flag, the status and the log.
// Blocking: the caller starts it as a task.
void start_live_sync(const Session& session);
// Clears the live flag, then pauses the session.
std::expected<void, std::string> pause_home_sync();
// Stops the daemon at exit (nothing when Mutagen never ran here).
void shutdown();

// True after a set-up whose Mutagen commands all succeeded.
std::atomic<bool>& live_flag();
// The live sync is carrying the home now: the flag, not local mode, the VM in use, Mutagen there.
bool running();
// A flush that failed: the flag is cleared and the window hears why.
void note_failure(const std::string& error);

// What the window shows: "off" (never set up in this run), "starting", "live", "paused", "failed".
struct Status {
  std::string state = "off";
  std::string error;
  std::int64_t at = 0;  // Unix milliseconds of the last change
};
Status status();

}  // namespace velk::mutagen
