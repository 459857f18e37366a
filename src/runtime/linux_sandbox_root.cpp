// The installed root file system (its unpacking, swap and removal), and commands that run as root
// of a user namespace with the sandbox's id map, which build and remove it without the host's root.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "runtime/child_process.hpp"
#include "runtime/linux_sandbox_steps.hpp"
#include "runtime/rootfs.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"

namespace velk::runtime::linux_sandbox {
namespace fs = std::filesystem;

fs::path distro_dir() { return data_folder() / "sandbox_distro"; }

std::optional<fs::path> installed_root() {
  fs::path root = distro_dir() / "rootfs";
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(root, ec)) && rootfs::exists_in_root(root, "etc/os-release")) return root;
  return std::nullopt;
}

namespace {

// For the new root's first command, the sandbox's start included (generous: a loaded machine).
constexpr std::chrono::seconds kTryLimit{120};

// The host id that files must belong to so that they are the sandbox root's, when this process can
// give them away (root in range mode); none when this process's own files are the sandbox root's.
std::optional<std::uint32_t> root_owner_base() {
  if (::geteuid() != 0) return std::nullopt;
  if (chosen_id_mode(IdMode::range) != IdMode::range) return std::nullopt;
  return range_base();
}

std::expected<void, std::string> remove_tree_unlocked(const fs::path& path) {
  std::error_code ec;
  // Another remover (a builder cleaning up its own work folder as it ends) may take entries away
  // under this walk: a name that is gone is removed, so only a tree still there fails.
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(path, ec);
    if (!ec || ec != std::errc::no_such_file_or_directory) break;
  }
  std::error_code gone;
  if (ec == std::errc::no_such_file_or_directory && !fs::exists(fs::symlink_status(path, gone))) ec.clear();
  if (!ec) return {};
  const std::string first = fmt::format("cannot remove {}: {}", path.string(), ec.message());
  if (::geteuid() == 0) return std::unexpected(first);
  // Files of subordinate ids: removed from inside a user namespace with the sandbox's own map.
  auto sub = own_subordinate(::geteuid(), kRangeCount - 1);
  if (!sub) return std::unexpected(first);
  Instance owner;
  owner.mode = IdMode::subordinate;
  auto ns = make_user_namespace(owner, *sub);
  if (!ns) return std::unexpected(first + " (" + ns.error() + ")");
  SpawnOptions o;
  o.pass_fds = {{*ns, 3}};
  auto child = spawn(util::Command{"nsenter", {"--user=/proc/self/fd/3", "--", "rm", "-rf", "--", path.string()}, {}, {}}, o);
  ::close(*ns);
  if (!child) return std::unexpected(first + " (" + child.error() + ")");
  int st = 0;
  if (!wait_child(child->pid, 600'000, &st)) {
    ::kill(child->pid, SIGKILL);
    wait_child(child->pid, 5000);
  }
  if (fs::exists(fs::symlink_status(path, ec))) return std::unexpected(first);
  return {};
}

// The id map of a namespace whose root is not the host's root: the range from root, else this
// user's subordinate range.
std::expected<std::pair<Instance, std::uint32_t>, std::string> namespace_owner() {
  Instance owner;
  const uid_t euid = ::geteuid();
  if (euid == 0) {
    owner.mode = IdMode::range;
    owner.base = range_base();
    return std::pair{owner, 0u};
  }
  auto sub = own_subordinate(euid, kRangeCount - 1);
  if (!sub) {
    return std::unexpected(std::string(
        "this user has no subordinate id range of 65536 ids (/etc/subuid, /etc/subgid) or no newuidmap"));
  }
  owner.mode = IdMode::subordinate;
  return std::pair{owner, *sub};
}

// Starts the sandbox on the root now in place and runs /bin/sh -c true in it as its root, the way
// every command enters; the sandbox is stopped again after, as the swap left it.
std::expected<void, std::string> try_root() {
  auto command = enter_command("root", {"/bin/sh", "-c", "true"});
  std::expected<void, std::string> result;
  if (!command) {
    result = std::unexpected(command.error());
  } else {
    auto out = util::run_with_timeout(*command, std::nullopt, kTryLimit);
    if (!out) {
      result = std::unexpected(out.error());
    } else if (out->timed_out) {
      result = std::unexpected(fmt::format("/bin/sh -c true took longer than {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(kTryLimit).count()));
    } else if (out->code != 0) {
      std::string why = out->stderr_text.substr(0, out->stderr_text.find('\n'));
      result = std::unexpected(fmt::format("/bin/sh -c true ended with exit code {}{}{}", out->code,
                                           why.empty() ? "" : ": ", why));
    }
  }
  std::lock_guard lock(g_mutex);
  stop_locked();
  return result;
}

}  // namespace

std::expected<void, std::string> remove_tree(const fs::path& path) { return remove_tree_unlocked(path); }

std::optional<uid_t> namespace_root_owner() {
  auto owner = namespace_owner();
  if (!owner) return std::nullopt;
  return owner->first.mode == IdMode::range ? static_cast<uid_t>(owner->first.base) : ::geteuid();
}

std::expected<ChildProcess, std::string> spawn_as_namespace_root(const util::Command& command,
                                                                 SpawnOptions options) {
  auto owner = namespace_owner();
  if (!owner) return std::unexpected(owner.error());
  auto ns = make_user_namespace(owner->first, owner->second);
  if (!ns) return std::unexpected(ns.error());
  int number = 3;
  for (const auto& [ours, theirs] : options.pass_fds) number = std::max(number, theirs + 1);
  options.pass_fds.emplace_back(*ns, number);
  util::Command entered{"nsenter",
                        {fmt::format("--user=/proc/self/fd/{}", number), "--setuid", "0", "--setgid", "0", "--",
                         command.program},
                        command.env,
                        command.cwd};
  entered.args.insert(entered.args.end(), command.args.begin(), command.args.end());
  auto child = spawn(entered, options);
  ::close(*ns);
  return child;
}

std::expected<void, std::string> install_root(const fs::path& archive) {
  auto checked = rootfs::scan(archive);
  if (!checked) return std::unexpected(checked.error());
  const fs::path dir = distro_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  // Only this user reaches the root's files on the host (set-id programs among them); the
  // sandbox reaches them through its own mounts.
  ::chmod(dir.c_str(), 0700);
  const fs::path fresh = dir / "rootfs.new";
  const fs::path current = dir / "rootfs";
  const fs::path old = dir / "rootfs.old";
  for (const auto& leftover : {fresh, old}) {
    if (fs::exists(fs::symlink_status(leftover, ec))) {
      if (auto removed = remove_tree_unlocked(leftover); !removed) return removed;
    }
  }
  std::optional<std::uint32_t> base;
  {
    std::lock_guard lock(g_mutex);
    base = root_owner_base();
  }
  std::vector<rootfs::OwnerFix> fixes;
  auto unpacked = rootfs::unpack(archive, fresh, base, &fixes);
  auto discard = [&](std::string why) -> std::expected<void, std::string> {
    (void)remove_tree_unlocked(fresh);
    return std::unexpected(std::move(why));
  };
  if (!unpacked) return discard(unpacked.error());
  if (!rootfs::exists_in_root(fresh, "etc/os-release") || !rootfs::exists_in_root(fresh, "bin/sh")) {
    return discard("the archive holds no root file system (etc/os-release or bin/sh is missing)");
  }
  if (!fixes.empty()) {
    const fs::path lib = fresh / "var" / "lib" / "velk";
    fs::create_directories(lib, ec);
    if (auto w = util::write_atomic(lib / "owners.sh", rootfs::fix_script(fixes)); !w) return discard(w.error());
  }
  {
    std::lock_guard lock(g_mutex);
    stop_locked();
    if (fs::exists(fs::symlink_status(current, ec))) {
      fs::rename(current, old, ec);
      if (ec) return discard(fmt::format("cannot move the old root aside: {}", ec.message()));
    }
    fs::rename(fresh, current, ec);
    if (ec) {
      std::error_code back;
      if (fs::exists(fs::symlink_status(old, back))) fs::rename(old, current, back);
      return discard(fmt::format("cannot put the new root in place: {}", ec.message()));
    }
  }
  // The new root stays only once a command runs in it: a root whose shell, loader or libraries
  // are broken is dropped, and the old one (still beside it) comes back.
  auto tried = try_root();
  if (!tried) {
    std::lock_guard lock(g_mutex);
    stop_locked();
    fs::rename(current, fresh, ec);
    if (!ec && fs::exists(fs::symlink_status(old, ec))) fs::rename(old, current, ec);
    (void)remove_tree_unlocked(fresh);
    return std::unexpected("the new root file system does not run a command: " + tried.error());
  }
  if (fs::exists(fs::symlink_status(old, ec))) {
    if (auto removed = remove_tree_unlocked(old); !removed) util::logf("SANDBOX", "Alte Wurzel bleibt liegen: {}", removed.error());
  }
  util::logf("SANDBOX", "Wurzeldateisystem eingespielt ({} Einträge, {} übersprungen)", unpacked->entries,
             unpacked->skipped);
  return {};
}

std::expected<void, std::string> remove_system() {
  std::lock_guard lock(g_mutex);
  stop_locked();
  for (const fs::path& p : {distro_dir() / "rootfs", state_dir()}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) continue;
    if (auto removed = remove_tree_unlocked(p); !removed) return removed;
  }
  return {};
}

}  // namespace velk::runtime::linux_sandbox
