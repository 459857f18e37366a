// The sandbox's own folders and generated files, the confine program it is given, and where
// bubblewrap mounts what.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "runtime/linux_sandbox_steps.hpp"
#include "runtime/read_text.hpp"
#include "util/atomic_write.hpp"

namespace velk::runtime::linux_sandbox {
namespace fs = std::filesystem;

namespace {

// Creates a folder when missing and, in range mode, gives it to the sandbox's root (or `owner`).
void make_folder(const fs::path& path, mode_t mode, const Instance& inst, std::uint32_t inside_owner = 0) {
  // create_directories reports true only when it made the last folder, so the mode is set just
  // once and an existing folder keeps its own. The chmod is needed because the umask trims the
  // mode at creation.
  std::error_code ec;
  bool created = fs::create_directories(path, ec);
  if (created) ::chmod(path.c_str(), mode);
  if (inst.mode == IdMode::range) {
    struct stat st{};
    // inside_owner is an id as the sandbox sees it: with a base of 100000, inside id 0 is host id
    // 100000. lstat and lchown act on a symbolic link itself, not on what it points to. A failed
    // change of owner is ignored.
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid != inst.base + inside_owner) {
      [[maybe_unused]] int r = ::lchown(path.c_str(), inst.base + inside_owner, inst.base + inside_owner);
    }
  }
}

// Writes the file only when its text differs, so an unchanged file is not replaced at every start;
// mode and owner are set again on each call.
std::expected<void, std::string> write_owned(const fs::path& path, std::string_view text, const Instance& inst,
                                             mode_t mode = 0644) {
  // The existence test covers a wanted text that equals what read_text gives for a missing file.
  if (read_text(path) != text || !fs::exists(path)) {
    if (auto w = util::write_atomic(path, text); !w) return w;
  }
  ::chmod(path.c_str(), mode);
  if (inst.mode == IdMode::range) {
    [[maybe_unused]] int r = ::lchown(path.c_str(), inst.base, inst.base);
  }
  return {};
}

// Adds the needed lines whose name, the part before the first colon, does not occur yet. Existing
// lines stay as they are, even when their other fields differ from the needed entry. Given a text
// with only a root line and the needs root and velk, just the velk line is appended.
std::string ensure_entries(std::string_view existing, const std::vector<std::pair<std::string, std::string>>& needed) {
  std::string out(existing);
  std::set<std::string> names;
  std::istringstream in{std::string(existing)};
  std::string line;
  while (std::getline(in, line)) names.insert(line.substr(0, line.find(':')));
  // Without this, an entry appended to a text lacking its final newline would merge into the last
  // line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (const auto& [name, entry] : needed) {
    if (!names.contains(name)) out += entry + "\n";
  }
  return out;
}

}  // namespace

// A folder that cannot be opened gives an empty list, not an error. Sorting by name makes the
// result independent of the order in which the file system returns entries.
std::vector<HostEntry> list_entries(const fs::path& folder, const std::function<bool(std::string_view)>& wanted) {
  std::vector<HostEntry> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!wanted(name)) continue;
    HostEntry e{name, false, {}, false};
    std::error_code ec2;
    // Links are tested first because is_directory follows them: a /bin that links to usr/bin would
    // otherwise pass for a folder. The target is kept as written in the link, unresolved.
    if (entry.is_symlink(ec2)) {
      e.is_symlink = true;
      e.target = fs::read_symlink(entry.path(), ec2).string();
      if (ec2) continue;
    } else {
      e.is_dir = entry.is_directory(ec2);
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const HostEntry& a, const HostEntry& b) { return a.name < b.name; });
  return out;
}

std::expected<void, std::string> prepare_state(const Instance& inst) {
  const fs::path s = state_dir();
  std::error_code ec;
  fs::create_directories(s, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", s.string(), ec.message()));
  ::chmod(s.c_str(), 0755);
  // Parents come before children, and each level has its own call: make_folder sets mode and owner
  // only on the last part of its path, so a parent created along the way would keep default rights
  // and the wrong owner.
  make_folder(s / "home", 0755, inst);
  make_folder(s / "home" / "velk", 0755, inst);
  make_folder(s / "root", 0700, inst);
  make_folder(s / "etc", 0755, inst);
  make_folder(s / "etc" / "velk", 0755, inst);
  make_folder(s / "var", 0755, inst);
  make_folder(s / "var" / "lib", 0755, inst);
  make_folder(s / "var" / "lib" / "velk", 0755, inst);
  make_folder(s / "var" / "log", 0755, inst);
  make_folder(s / "var" / "tmp", 01777, inst);
  make_folder(s / "usr-local", 0755, inst);
  for (const char* sub : {"bin", "sbin", "lib", "share", "lib/velk"}) make_folder(s / "usr-local" / sub, 0755, inst);
  const fs::path etc = s / "etc";
  // passwd and group start from the existing files, so accounts added inside survive the next
  // call. The other files have a fixed text, and changes to them are overwritten.
  for (auto [name, text] : std::initializer_list<std::pair<const char*, std::string>>{
           {"passwd", ensure_passwd(read_text(etc / "passwd"))},
           {"group", ensure_group(read_text(etc / "group"))},
           {"hostname", std::string(kHostname) + "\n"},
           {"hosts", fmt::format("127.0.0.1\tlocalhost\n127.0.1.1\t{}\n::1\tlocalhost ip6-localhost ip6-loopback\n",
                                 kHostname)},
           {"resolv.conf", "nameserver 10.0.2.3\n"},
           // A sandbox on the host's system folders is a complete, current one.
           {"velk-release", "VELK_IMAGE_REVISION=2\nVELK_BASE=host\n"}}) {
    if (auto w = write_owned(etc / name, text, inst); !w) return w;
  }
  // useradd inside needs the shadow files; accounts without a password.
  for (auto [name, text] : std::initializer_list<std::pair<const char*, std::string>>{
           {"shadow", ensure_entries(read_text(etc / "shadow"), {{"root", "root:*:19000:0:99999:7:::"},
                                                                 {"velk", "velk:*:19000:0:99999:7:::"}})},
           {"gshadow", ensure_entries(read_text(etc / "gshadow"), {{"root", "root:*::"}, {"velk", "velk:*::"}})}}) {
    if (auto w = write_owned(etc / name, text, inst, 0600); !w) return w;
  }
  return {};
}

// Recreates the host's /etc links in the given folder with the same target text, which is then
// resolved inside the sandbox. host_layout_args leaves links out of its /etc binds and relies on
// this having run.
void mirror_etc_links(const std::vector<HostEntry>& etc, const fs::path& folder, const Instance& inst) {
  for (const auto& e : etc) {
    if (!e.is_symlink) continue;
    const fs::path link = folder / e.name;
    std::error_code ec;
    // A link that already has the right target is left alone; anything else under that name, a
    // folder included, is removed and replaced.
    if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec).string() == e.target) continue;
    fs::remove_all(link, ec);
    fs::create_symlink(e.target, link, ec);
    if (!ec && inst.mode == IdMode::range) {
      [[maybe_unused]] int r = ::lchown(link.c_str(), inst.base, inst.base);
    }
  }
}

// The sandbox's host id cannot look into the folders of a user whose home is closed (root's is), so
// in range mode the start runs in a private mount namespace of its own where each sandbox folder is
// also bound below a small tmpfs that it can reach. Nothing changes in the host's mounts.
const char* const kReachScript =
    "m=$1; shift\n"
    "mount -t tmpfs -o mode=0755,size=64k velk-sandbox \"$m\" || exit 125\n"
    "while [ \"$1\" != -- ]; do mkdir \"$m/$1\" && mount --bind -- \"$2\" \"$m/$1\" || exit 125; shift 2; done\n"
    "shift; exec \"$@\"\n";

// Picks the first candidate that is a real folder; lstat makes a symbolic link fail the test.
// Gives nothing when none of the four qualifies.
std::optional<std::string> reach_point() {
  for (const char* candidate : {"/mnt", "/media", "/srv", "/opt"}) {
    struct stat st{};
    if (::lstat(candidate, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(candidate);
  }
  return std::nullopt;
}

std::expected<void, std::string> install_confinement(const Instance& inst, const std::optional<fs::path>& root) {
  (void)inst;
  // Both places appear inside as /usr/local/lib/velk-confine: an installed root holds the path
  // itself, and without one host_layout_args binds usr-local over /usr/local.
  const fs::path folder = (root ? *root / "usr" / "local" : state_dir() / "usr-local") / "lib" / "velk-confine";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  ::chmod(folder.c_str(), 0755);
  std::vector<std::pair<std::string, std::string>> files = {{"confine", std::string(confine_program_text())}};
  // Both filters are built before the first file is written, so a filter that cannot be built
  // leaves the installed files as they were.
  for (auto c : {Confinement::command, Confinement::desktop}) {
    auto program = seccomp_program(c);
    if (!program) return std::unexpected(program.error());
    files.emplace_back(fmt::format("{}.bpf", confinement_name(c)), std::move(*program));
  }
  for (const auto& [name, bytes] : files) {
    const fs::path file = folder / name;
    if (read_text(file) != bytes || !fs::exists(file)) {
      if (auto w = util::write_atomic(file, bytes); !w) return w;
    }
    ::chmod(file.c_str(), name == "confine" ? 0755 : 0644);
  }
  return {};
}

// The velk account uses kVelkUid as user and group id alike, so its group line in ensure_group
// must keep the same number.
std::string ensure_passwd(std::string_view existing) {
  return ensure_entries(existing, {{"root", "root:x:0:0:root:/root:/bin/bash"},
                                   {"velk", fmt::format("velk:x:{0}:{0}:VELK:/home/velk:/bin/bash", kVelkUid)},
                                   {"nobody", "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"}});
}

std::string ensure_group(std::string_view existing) {
  return ensure_entries(existing, {{"root", "root:x:0:"},
                                   {"velk", fmt::format("velk:x:{}:", kVelkUid)},
                                   {"nogroup", "nogroup:x:65534:"}});
}

bool shared_etc_name(std::string_view name) {
  // A plain array: the start can still run on the keeper thread while the process exits, and a
  // destroyed set would be read after free.
  static constexpr std::array<std::string_view, 43> kNames = {
      "alternatives", "bash.bashrc", "ca-certificates", "ca-certificates.conf", "debian_version", "default",
      "environment", "fonts", "gai.conf", "host.conf", "inputrc", "ld.so.cache", "ld.so.conf", "ld.so.conf.d",
      "locale.alias", "localtime", "login.defs", "magic", "magic.mime", "mailcap", "mime.types", "nsswitch.conf",
      "os-release", "profile", "profile.d", "protocols", "rpc", "services", "shells", "skel", "ssl", "terminfo",
      "timezone", "xdg", "X11", "gtk-3.0", "ImageMagick-6", "lsb-release", "issue", "dpkg", "pam.d", "security",
      "pam.conf"};
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  // Matches by prefix, so versioned names such as python3.11 are shared as well.
  return name.starts_with("python3");
}

// Bubblewrap carries out its arguments in order, so a mount must come after the one that holds its
// mount point: /usr before /usr/local, /etc before its entries, /dev before /dev/shm. Reordered,
// the outer mount would hide the inner one.
std::vector<std::string> host_layout_args(const std::vector<HostEntry>& top, const std::vector<HostEntry>& etc,
                                          const SandboxFolders& folders) {
  std::vector<std::string> a = {"--ro-bind", "/usr", "/usr"};
  for (const auto& e : top) {
    if (e.is_symlink) {
      // A host where /bin links to usr/bin yields --symlink usr/bin /bin, which leads into the
      // /usr bound above. Top-level entries that are neither link nor folder are left out.
      a.insert(a.end(), {"--symlink", e.target, "/" + e.name});
    } else if (e.is_dir) {
      a.insert(a.end(), {"--ro-bind", "/" + e.name, "/" + e.name});
    }
  }
  a.insert(a.end(), {"--bind", folders.usr_local, "/usr/local", "--bind", folders.etc, "/etc"});
  // Symbolic links of /etc are copied into the sandbox's own /etc beforehand (mirror_etc_links).
  for (const auto& e : etc) {
    // Each shared entry is laid read-only over the writable /etc, so the sandbox can change its
    // own files there but not the host's.
    if (!e.is_symlink) a.insert(a.end(), {"--ro-bind", "/etc/" + e.name, "/etc/" + e.name});
  }
  // --perms applies only to the next operation, so it stands directly before each tmpfs whose mode
  // matters.
  a.insert(a.end(), {"--bind", folders.var, "/var", "--bind", folders.root, "/root", "--bind", folders.home, "/home",
                     "--perms", "1777", "--tmpfs", "/tmp", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/dev/shm",
                     "--perms", "0755", "--tmpfs", "/run", "--chdir", "/"});
  return a;
}

}  // namespace velk::runtime::linux_sandbox
