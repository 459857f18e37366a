/*
 * Drives an outside sync program as a child process so that a VM's home and its cloud copy stay
 * mirrored over SSH. start_live_sync calls the internal setup, whose steps build on one another:
 * package, VM, key pair, key registration, tunnel port, SSH configuration, then the daemon and the
 * session. Expected failures travel back as std::expected text, and start_live_sync turns the
 * outcome into the live flag, the status and a log line. The hooks, the tunnel handle and the
 * status have a mutex of their own, while the live flag is an atomic beside them. File locations
 * are derived from folder() on demand rather than stored.
 */
#include "mutagen/mutagen.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "cloud_link/config.hpp"
#include "helpers/unicode.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "qemu/qemu.hpp"
#include "runtime/runtime.hpp"
#include "shared/digest.hpp"
#include "shared/image_manifest.hpp"
#include "ssh_tunnel/tunnel.hpp"
#include "sync/home.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#ifndef VELK_MUTAGEN_SHA256
#define VELK_MUTAGEN_SHA256 ""
#endif

namespace velk::mutagen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Guards only the stored value. hooks() hands out a copy, so no hook runs while this lock is held.
std::mutex g_hooks_mutex;
std::optional<Hooks> g_hooks;

// The run's one tunnel while signed in; the lock is held across a start, so two callers get one.
std::mutex g_tunnel_mutex;
std::optional<ssh_tunnel::Handle> g_tunnel;

// Covers all fields of the status together, so a reader cannot get a new state paired with the
// previous error.
std::mutex g_status_mutex;
Status g_status;

// Wall-clock time, meant for a time stamp. It can jump when the system clock is set, so it does
// not suit measuring durations.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Replaces the state and the error together; passing an empty error clears the text left by an
// earlier failure.
void set_status(std::string state, std::string error) {
  std::lock_guard lock(g_status_mutex);
  g_status.state = std::move(state);
  g_status.error = std::move(error);
  g_status.at = now_ms();
}


// symlink_status does not follow links, so a symbolic link to a regular file counts as no file. A
// missing path or a failed lookup also gives false instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Success is read from the error code, because create_directories returns false when the directory
// was already there.
std::expected<void, std::string> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Writes the whole text, creating or truncating the file.
std::expected<void, std::string> write_text(const fs::path& p, std::string_view text, fs::perms mode) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so an error that shows up late, such as a full disk, is caught by
  // the stream test that follows.
  out.close();
  if (!out) return std::unexpected(std::string("cannot write ") + p.string());
  std::error_code ec;
  // With no option argument the mode replaces the one left by the umask; this is what makes the
  // ssh and scp starters executable.
  fs::permissions(p, mode, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<std::string, std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The fallback to ENOENT keeps the message from reading like a success when the stream failed
  // without setting errno.
  if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()).message());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}



// A path as the SSH configuration takes it: "/" separators, in double quotes. A path that could
// break out of its quotes or its line is refused.
std::expected<std::string, std::string> quoted(const fs::path& p) {
  std::string text = p.generic_string();
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as negative and
  // be refused as a control character. As an unsigned value it is 195 and passes.
  for (char c : text)
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::unexpected("path not usable in the SSH configuration: " + text);
  return "\"" + text + "\"";
}

std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// A running tunnel is returned whatever session is passed in, so the first caller's token stays in
// use until end_tunnel. The handle is stored only after a successful start, which lets the next
// call try again after a failure.
std::expected<std::uint16_t, std::string> ensure_tunnel(const Session& session) {
  std::lock_guard lock(g_tunnel_mutex);
  if (g_tunnel) return g_tunnel->port;
  const Hooks h = hooks();
  // A session without an epoch function gets one that returns 0, the value for no epoch, so the
  // tunnel receives a callable function either way.
  auto started = h.start_tunnel(cloud_link::ws_url(session.access.base, kTunnelPath), session.access.token,
                                session.epoch ? session.epoch : [] { return std::uint64_t{0}; });
  if (!started) return std::unexpected(started.error());
  g_tunnel = std::move(*started);
  return g_tunnel->port;
}

// The handle is swapped out under the lock but stopped after it is released, so a slow stop does
// not block ensure_tunnel. A second call finds nothing to stop.
void end_tunnel() {
  std::optional<ssh_tunnel::Handle> ending;
  {
    std::lock_guard lock(g_tunnel_mutex);
    ending.swap(g_tunnel);
  }
  if (ending && ending->stop) ending->stop();
}

namespace {

// Steps 1 to 9 of the set-up; the flag is settled by the caller from `commands_ran`.
std::expected<void, std::string> setup(const Session& session, bool& commands_ran) {
  const Hooks h = hooks();
  if (!installed_paths()) {
    if (auto installed = install(); !installed) return installed;
  }
  // Tested before start_vm, so local mode ends here without starting a VM. The package has already
  // been installed by then.
  if (h.local_mode() || !h.vm_active() || !installed_paths())
    return std::unexpected(std::string("live sync needs the sandbox VM and Mutagen"));
  if (auto started = h.start_vm(); !started) return std::unexpected(started.error());
  // The order from here on is fixed by what the steps produce: registration needs the public key
  // and writes the cloud's host key, which SSH demands under strict checking, and the
  // configuration needs the tunnel's port.
  auto key = ensure_ssh_key();
  if (!key) return std::unexpected(key.error());
  if (auto registered = register_key(session, *key); !registered) return registered;
  auto port = ensure_tunnel(session);
  if (!port) return std::unexpected(port.error());
  if (auto written = write_ssh_config(*port); !written) return written;
  // Set before the first command, so even a failed daemon start counts. A failure above this line
  // leaves the live flag as an earlier set-up left it.
  commands_ran = true;
  if (auto daemon = run({"daemon", "start"}, 30s); !daemon) return std::unexpected(daemon.error());
  const std::string name(kSessionName);
  // The account the session was made for, beside it (none from an older program: kept as it is).
  const fs::path owner = folder() / "session-account";
  // Stays empty when the file is missing, which the test below takes as an unknown owner.
  std::string made_for;
  if (std::ifstream in(owner, std::ios::binary); in) std::getline(in, made_for);
  // Any failure of the list command, a timeout included, is taken as no session and leads to the
  // create branch.
  bool exists = run({"sync", "list", name}, 30s).has_value();
  // With "a" in the file and "b" in the session, the old session is terminated and a new one
  // created. If either name is empty, or both are "a", the existing session is resumed.
  if (exists && !session.account.empty() && !made_for.empty() && made_for != session.account) {
    util::log("SYNC", "Mutagen: die Sitzung gehört zu einem anderen Konto; sie endet und eine neue beginnt");
    if (auto ended = run({"sync", "terminate", name}, 120s); !ended) return std::unexpected(ended.error());
    exists = false;
  }
  if (exists) {
    // A session paused by pause_home_sync stays paused in Mutagen's own data, so finding it is not
    // enough; it has to be resumed.
    if (auto resumed = run({"sync", "resume", name}, 120s); !resumed) return std::unexpected(resumed.error());
  } else if (auto created = run(create_args(), 600s); !created) {
    return std::unexpected(created.error());
  }
  // Written only after the resume or create succeeded, so the file does not name an account whose
  // session was never made. A resumed session without a recorded owner is assigned to the current
  // account here. A failed write is only logged, because the sync itself is already running.
  if (!session.account.empty() && made_for != session.account)
    if (auto kept = write_text(owner, session.account + "\n", fs::perms::owner_read | fs::perms::owner_write); !kept)
      util::logf("SYNC", "Mutagen: {}", kept.error());
  return {};
}

}  // namespace

Hooks default_hooks() {
  Hooks h;
  h.local_mode = [] { return runtime::local_mode(); };
  h.vm_active = [] { return runtime::vm_active(); };
  h.start_vm = [] { return qemu::start_vm(); };
  h.vm_ssh_port = [] { return qemu::options().ssh_port; };
  h.package_digest = VELK_MUTAGEN_SHA256;
  h.start_tunnel = [](const std::string& url, const std::string& token, std::function<std::uint64_t()> epoch) {
    return ssh_tunnel::start(ssh_tunnel::Params{url, token, std::move(epoch)});
  };
  return h;
}

// Only the five functions are filled in from the defaults. The digest, the address and the
// download limit are taken as given, so a caller that wants to install must supply a digest
// itself.
void set_hooks(Hooks given) {
  Hooks d = default_hooks();
  if (!given.local_mode) given.local_mode = d.local_mode;
  if (!given.vm_active) given.vm_active = d.vm_active;
  if (!given.start_vm) given.start_vm = d.start_vm;
  if (!given.vm_ssh_port) given.vm_ssh_port = d.vm_ssh_port;
  if (!given.start_tunnel) given.start_tunnel = d.start_tunnel;
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(given);
}

// Returns a copy, so a caller keeps one consistent set even if set_hooks replaces the stored one
// meanwhile.
Hooks hooks() {
  {
    std::lock_guard lock(g_hooks_mutex);
    if (g_hooks) return *g_hooks;
  }
  return default_hooks();
}

// ---- the folder --------------------------------------------------------------------------------

fs::path folder() {
  const std::string dir = env_or("VELK_MUTAGEN_DIR");
  return dir.empty() ? util::data_dir() / "mutagen" : fs::path(dir);
}
fs::path bin_dir() { return folder() / "bin"; }
fs::path data_folder() { return folder() / "data"; }
fs::path key_path() { return folder() / "id_ed25519"; }
fs::path ssh_config_path() { return folder() / "ssh_config"; }
fs::path cloud_known_hosts_path() { return folder() / "cloud_known_hosts"; }

// Chosen at compile time: a build for any architecture other than 64-bit ARM asks for the amd64
// package.
std::string package_file_name() {
#if defined(__aarch64__)
  return "mutagen-linux-arm64.tar.gz";
#else
  return "mutagen-linux-amd64.tar.gz";
#endif
}

// Both files are required because Mutagen looks for the agent bundle near its own program and
// copies an agent from it to the remote ends. Only the program's path is returned.
std::optional<fs::path> installed_paths() {
  const fs::path bin = bin_dir();
  if (is_file(bin / "mutagen") && is_file(bin / "mutagen-agents.tar.gz")) return bin / "mutagen";
  return std::nullopt;
}

// ---- installation ------------------------------------------------------------------------------

std::expected<void, std::string> install() {
  const Hooks h = hooks();
  // No pinned digest: nothing is downloaded, let alone run.
  if (!shared::is_hex64(h.package_digest))
    return std::unexpected(std::string("Mutagen package: this build pins no digest for it, so it is not installed"));
  // With the default address on an amd64 build, the path after the base is
  // "/mutagen/0.18.1/mutagen-linux-amd64.tar.gz".
  const std::string url = h.package_url.empty()
                              ? net::endpoints::base("updates") + "/mutagen/" + std::string(kPackageVersion) + "/" +
                                    package_file_name()
                              : h.package_url;
  net::Request request;
  request.url = url;
  request.max_redirects = 5;
  net::Limits limits;
  // The default limit of 1,800,000 ms is 30 minutes.
  limits.total = h.download_limit;
  // 512 shifted left by 20 bits is 536,870,912 bytes, or 512 MiB. The answer is held in memory
  // until its digest has been checked.
  limits.max_body = std::size_t{512} << 20;
  auto answer = net::fetch(request, limits);
  if (!answer) return std::unexpected(answer.error().message);
  if (answer->status >= 400) return std::unexpected("HTTP " + net::status_text(answer->status) + " for " + url);
  // The pinned digest is lowered first, so the build may give it in capitals.
  if (shared::sha256_hex(answer->body) != helpers::to_lower(h.package_digest))
    return std::unexpected(std::string("Mutagen package: checksum does not match"));

  const fs::path bin = bin_dir();
  if (auto made = make_dirs(bin); !made) return made;
  // The archive lies beside bin, not in it. Creating bin above has also created this parent
  // folder.
  const fs::path package = folder() / package_file_name();
  if (auto written = write_text(package, answer->body, fs::perms::owner_read | fs::perms::owner_write); !written) {
    std::error_code ec;
    fs::remove(package, ec);
    return written;
  }
  // Without --no-same-owner, tar run as root would give the files the owner recorded in the
  // archive.
  auto unpacked = util::run_with_timeout(
      util::Command{"tar", {"-x", "--no-same-owner", "-f", package.string(), "-C", bin.string()}, {}, {}}, std::nullopt,
      300s);
  std::error_code ec;
  fs::remove(package, ec);
  if (!unpacked) return std::unexpected(unpacked.error());
  // A zero exit code is not enough: an archive that unpacks well but lacks one of the two files at
  // its top level is still an error.
  if (unpacked->code != 0 || !installed_paths()) {
    std::string why = std::string(helpers::trim(unpacked->stderr_text));
    if (why.empty() && unpacked->code == 0) why = "mutagen or mutagen-agents.tar.gz missing from the package";
    return std::unexpected("Mutagen package: " + why);
  }
  return {};
}

// ---- keys ----------------------------------------------------------------------------------------

std::expected<std::string, std::string> ensure_ssh_key() {
  const fs::path key = key_path();
  if (auto made = qemu::make_ssh_key(key, qemu::openssh_path("ssh-keygen"), "velk-pc"); !made)
    return std::unexpected(made.error());
  // ssh-keygen puts the public half beside the private one with ".pub" appended, here
  // "id_ed25519.pub".
  auto text = read_text(fs::path(key.string() + ".pub"));
  if (!text) return std::unexpected(text.error());
  return std::string(helpers::trim(*text));
}

// Takes the first two words and drops the rest, so "ssh-ed25519 <key> some-comment" yields a line
// without the comment. The host name written in front must match the HostKeyAlias in config_text,
// or SSH will not find the key.
std::optional<std::string> known_hosts_line(std::string_view host_key) {
  std::istringstream words{std::string(host_key)};
  std::string type, key;
  words >> type >> key;
  if (type != "ssh-ed25519" || key.size() <= 40) return std::nullopt;
  // Only base64 characters may reach the known hosts file. Spaces and line breaks cannot occur
  // here, since the stream extraction already split on them.
  for (char c : key)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  return "velk-cloud ssh-ed25519 " + key + "\n";
}

std::expected<void, std::string> register_key(const Session& session, const std::string& public_key) {
  // Trailing slashes are stripped because kKeyPath begins with one; a base ending in "/" would
  // otherwise give a double slash.
  std::string base = session.access.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + std::string(kKeyPath);
  // The token never travels in the clear.
  if (!net::is_private_channel(url)) return std::unexpected("refusing to send the session token to " + url);
  net::Request request = net::json_post(url, nlohmann::json{{"key", public_key}});
  request.headers.insert(request.headers.begin(), session.access.headers.begin(), session.access.headers.end());
  request.headers.push_back({"authorization", "Bearer " + session.access.token});
  // The session's limits are copied and only the total time is replaced, so its other limits still
  // apply.
  net::Limits limits = session.access.limits;
  limits.total = 120s;
  auto answer = net::fetch(request, limits);
  if (!answer) return std::unexpected(answer.error().message);
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("ssh-key: HTTP " + net::status_text(answer->status));
  // With exceptions turned off, malformed JSON comes back as a discarded value and is reported
  // like the other errors.
  const auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return std::unexpected(std::string("ssh-key: the answer is not JSON"));
  // Stays empty if the answer is no object, has no host_key string, or holds a key that
  // known_hosts_line rejects; all of these end in the same error.
  std::optional<std::string> line;
  if (body.is_object() && body.contains("host_key") && body["host_key"].is_string())
    line = known_hosts_line(body["host_key"].get<std::string>());
  if (!line) return std::unexpected(std::string("server sent no host key"));
  // The file is truncated, so it holds just the key from the latest registration and a changed
  // host key replaces the old one.
  return write_text(cloud_known_hosts_path(), *line, fs::perms::owner_read | fs::perms::owner_write);
}

// ---- the SSH configuration ---------------------------------------------------------------------

namespace {

// Shared by both hosts. BatchMode makes SSH fail instead of waiting for a prompt, and strict
// checking refuses a host whose key is not in its known hosts file. An unanswered connection is
// dropped after about 15 × 4 = 60 seconds.
constexpr const char* kCommonBlock[] = {"  User velk",        "  IdentitiesOnly yes",    "  BatchMode yes",
                                        "  StrictHostKeyChecking yes", "  LogLevel ERROR", "  ConnectTimeout 15",
                                        "  ServerAliveInterval 15",    "  ServerAliveCountMax 4"};

// The four paths are checked before any text is built, so one unusable path yields an error and no
// partial configuration.
std::expected<std::string, std::string> config_text(std::uint16_t port) {
  auto vm_key = quoted(qemu::ssh_key_path());
  auto vm_hosts = quoted(qemu::known_hosts_path());
  auto key = quoted(key_path());
  auto hosts = quoted(cloud_known_hosts_path());
  for (const auto* q : {&vm_key, &vm_hosts, &key, &hosts})
    if (!*q) return std::unexpected(q->error());
  std::string t;
  auto line = [&t](std::string_view s) {
    t += s;
    t += '\n';
  };
  line("# Written by VELK; replaced on every start.");
  line("Host velk-sandbox");
  line("  HostName 127.0.0.1");
  line("  Port " + std::to_string(hooks().vm_ssh_port()));
  line("  IdentityFile " + *vm_key);
  line("  UserKnownHostsFile " + *vm_hosts);
  for (const char* c : kCommonBlock) line(c);
  line("");
  line("Host velk-cloud");
  line("  HostName 127.0.0.1");
  line("  Port " + std::to_string(port));
  line("  HostKeyAlias velk-cloud");
  line("  IdentityFile " + *key);
  line("  UserKnownHostsFile " + *hosts);
  for (const char* c : kCommonBlock) line(c);
  return t;
}

// Mutagen starts "ssh" and "scp" from MUTAGEN_SSH_PATH; these hand OpenSSH's programs the
// generated configuration, so the two host aliases resolve as written there.
std::expected<void, std::string> write_starters() {
  for (const char* name : {"ssh", "scp"}) {
    const std::string program = qemu::openssh_path(name);
    // The path is placed in single quotes in the script, and a quote inside it would end the
    // quoting early.
    if (program.find('\'') != std::string::npos) return std::unexpected("unusable program path: " + program);
    // exec lets OpenSSH take the shell's place, so signals and the exit code pass straight
    // through. VELK_SSH_CONFIG is expanded when the script runs; command() supplies it.
    const std::string text = "#!/bin/sh\n# Written by VELK: OpenSSH with the live sync's configuration.\nexec '" +
                             program + "' -F \"$VELK_SSH_CONFIG\" \"$@\"\n";
    if (auto written = write_text(bin_dir() / name, text, fs::perms::owner_all); !written) return written;
  }
  return {};
}

}  // namespace

// Gives an empty string when a path cannot be quoted and drops the reason; write_ssh_config
// reports it.
std::string ssh_config_text(std::uint16_t tunnel_port) {
  auto text = config_text(tunnel_port);
  return text ? *text : std::string();
}

std::expected<void, std::string> write_ssh_config(std::uint16_t tunnel_port) {
  if (auto made = make_dirs(folder()); !made) return made;
  auto text = config_text(tunnel_port);
  if (!text) return std::unexpected(text.error());
  if (auto written = write_text(ssh_config_path(), *text, fs::perms::owner_read | fs::perms::owner_write); !written)
    return written;
  // The starters go into bin, which may not exist yet if this is called without a prior install.
  if (auto made = make_dirs(bin_dir()); !made) return made;
  return write_starters();
}

const std::vector<std::string>& ignore_list() {
  static const std::vector<std::string> list = [] {
    // The first 33 are the home packing's own exclusions, in its order.
    const auto& home = sync::home_excludes();
    // Depends on home_excludes() having at least 33 entries and keeping its order: a pattern
    // inserted among the first 33 pushes another out of this list. With the 13 added below, the
    // list has 46 patterns.
    std::vector<std::string> l(home.begin(), home.begin() + 33);
    for (const char* more : {".wine", "node_modules", ".venv", "venv", "site-packages", "dist-packages", ".cargo",
                             ".rustup", ".mutagen", "*.velk-part", ".~lock.*#", "*.swp", ".velk-packages-cloud"})
      l.emplace_back(more);
    return l;
  }();
  return list;
}

// These options are read when a session is created; the resume branch in setup does not pass them,
// so a change here does not reach an existing session.
std::vector<std::string> create_args() {
  std::vector<std::string> args = {"sync",
                                   "create",
                                   "--name=" + std::string(kSessionName),
                                   "--label=velk=home",
                                   "--sync-mode=two-way-resolved",
                                   "--symlink-mode=posix-raw",
                                   "--no-ignore-vcs"};
  for (const auto& pattern : ignore_list()) args.push_back("--ignore=" + pattern);
  // The order of the two ends matters. In two-way-resolved mode the first one wins a conflict, so
  // the sandbox's version prevails over the cloud's.
  args.emplace_back("velk@velk-sandbox:/home/velk");
  args.emplace_back("velk@velk-cloud:/home/velk");
  return args;
}

// ---- running Mutagen ---------------------------------------------------------------------------

std::expected<util::Command, std::string> command(const std::vector<std::string>& args) {
  auto program = installed_paths();
  if (!program) return std::unexpected(std::string("Mutagen is not installed"));
  // The SSH path points at the starters in bin, and the starters read the configuration variable,
  // so the variables must be passed together for the host aliases to resolve.
  return util::Command{program->string(),
                       args,
                       {{"MUTAGEN_DATA_DIRECTORY", data_folder().string()},
                        {"MUTAGEN_SSH_PATH", bin_dir().string()},
                        {"VELK_SSH_CONFIG", ssh_config_path().string()}},
                       {}};
}

std::expected<std::string, std::string> run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  auto prepared = command(args);
  if (!prepared) return std::unexpected(prepared.error());
  auto out = util::run_with_timeout(std::move(*prepared), std::nullopt, limit);
  if (!out) return std::unexpected(out.error());
  // Only the first argument is named, so a failed pause and a failed resume both begin with
  // "mutagen sync: ".
  if (out->code != 0)
    return std::unexpected("mutagen " + (args.empty() ? std::string() : args.front()) + ": " +
                           std::string(helpers::trim(out->stderr_text)));
  return out->stdout_text;
}

// ---- the live sync -----------------------------------------------------------------------------

std::atomic<bool>& live_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void start_live_sync(const Session& session) {
  set_status("starting", "");
  bool commands_ran = false;
  auto done = setup(session, commands_ran);
  // If no command ran, the flag keeps its value: a repeated set-up that fails at key registration
  // does not mark a sync that was already live as stopped.
  if (commands_ran) live_flag().store(done.has_value());
  if (done) {
    set_status("live", "");
    util::log("SYNC", "Home live über Mutagen");
    return;
  }
  util::logf("SYNC", "Mutagen: {}", done.error());
  // After such an early failure the state can be "live" with an error text beside it. Once a
  // command has run and failed, the flag is false and the state is "failed".
  set_status(live_flag().load() ? "live" : "failed", done.error());
}

std::expected<void, std::string> pause_home_sync() {
  live_flag().store(false);
  auto paused = run({"sync", "pause", std::string(kSessionName)}, 60s);
  // The state becomes "paused" even when the command failed; the error text tells the two cases
  // apart.
  set_status("paused", paused ? std::string() : paused.error());
  if (!paused) return std::unexpected(paused.error());
  return {};
}

void shutdown() {
  // Builds the command directly, since stopping the daemon needs its data folder but no SSH
  // settings.
  auto program = installed_paths();
  if (!program) return;
  std::error_code ec;
  if (!fs::is_directory(data_folder(), ec)) return;
  // Bounded, so that a hanging daemon cannot hold the exit.
  (void)util::run_with_timeout(
      util::Command{program->string(), {"daemon", "stop"}, {{"MUTAGEN_DATA_DIRECTORY", data_folder().string()}}, {}},
      std::nullopt, 30s);
}

bool running() {
  // The flag is tested first, so the hooks and the file checks are skipped while no sync is live.
  if (!live_flag().load()) return false;
  const Hooks h = hooks();
  return !h.local_mode() && h.vm_active() && installed_paths().has_value();
}

// Changes only what the program reports: no command is sent to Mutagen, and its session is left as
// it is.
void note_failure(const std::string& error) {
  live_flag().store(false);
  set_status("failed", error);
}

Status status() {
  std::lock_guard lock(g_status_mutex);
  return g_status;
}

}  // namespace velk::mutagen
