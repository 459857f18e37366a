// The Debian root: mmdebstrap builds it from Debian's archive as root of a user namespace of its own
// (no package script runs as the host's root) into one tar archive, which the root cache keeps per
// set of inputs; a second build with the same inputs, in this program or in another one sharing the
// cache, takes the archive that is there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "provision/config.hpp"
#include "provision/pipes.hpp"
#include "provision/progress.hpp"
#include "provision/provision.hpp"
#include "runtime/child_process.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/packages.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "shared/digest.hpp"
#include "util/log.hpp"

namespace velk::provision {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The build's phase: mmdebstrap fetches and installs everything in one go.
constexpr float kBuildStart = 0.10f;
constexpr float kBuildEnd = 0.85f;

std::string build_failed(std::string_view why) {
  return sandbox::message("sandbox_build_failed", {"packages", std::string(why)});
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

// When a process started, from /proc (clock ticks since boot); none when it is gone.
std::optional<unsigned long long> start_time(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // The name in parentheses may hold spaces: the fields are counted after its closing one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

// Holds an exclusive lock on a file for its life. The lock file names who holds it (this process,
// then the builder's process group), and the builder inherits the lock: a build whose owner was
// killed keeps the lock for as long as anything of its builder runs, so the next build never
// cleans up under it, and the next build ends such a leftover rather than waiting on it.
class FileLock {
 public:
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Waits for the lock at most `limit`; false when it did not come.
  bool take(const fs::path& path, std::chrono::milliseconds limit) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    const auto until = Clock::now() + limit;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      end_abandoned_builder();
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(500ms);
    }
    record(fmt::format("{} {}", ::getpid(), start_time(::getpid()).value_or(0)));
    return true;
  }
  int fd() const { return fd_; }
  // Names the builder's process group beside this process as the holder.
  void builder_started(pid_t group) {
    record(fmt::format("{} {} {} {}", ::getpid(), start_time(::getpid()).value_or(0), group,
                       start_time(group).value_or(0)));
  }

 private:
  void record(const std::string& line) {
    if (::ftruncate(fd_, 0) != 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] auto n = ::pwrite(fd_, text.data(), text.size(), 0);
  }
  // The lock is held; when the process that took it is gone, what holds it is its builder, left
  // running by a kill: its process group is ended. The group's first process is checked to be
  // the recorded one; once that one is gone the group's number cannot be given to anyone else
  // while members of the group still live.
  void end_abandoned_builder() {
    char buf[128] = {};
    const ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
    if (n <= 0) return;
    long long owner = 0, group = 0;
    unsigned long long owner_start = 0, group_start = 0;
    if (std::sscanf(buf, "%lld %llu %lld %llu", &owner, &owner_start, &group, &group_start) != 4) return;
    if (owner <= 0 || group <= 1) return;
    if (auto started = start_time(static_cast<pid_t>(owner)); started && *started == owner_start) return;
    if (auto started = start_time(static_cast<pid_t>(group)); started && *started != group_start) return;
    if (::kill(-static_cast<pid_t>(group), SIGKILL) == 0) {
      util::logf("SANDBOX", "Übrig gebliebener Bau der Debian-Wurzel beendet (Gruppe {})", group);
    }
  }

  int fd_ = -1;
};

// The last lines of mmdebstrap's messages, for a failure's text.
std::string tail_lines(const std::vector<std::string>& lines, std::size_t n) {
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return std::string(helpers::trim(out));
}

// The builder's work folder: one per root name and cache.
fs::path work_folder(const Config& cfg, const fs::path& part) {
  return fs::path("/var/tmp") /
         fmt::format("velk-root-build-{}-{}", debian_root_name(cfg), shared::sha256_hex(part.parent_path().string()).substr(0, 8));
}

// Runs mmdebstrap into `part`; its status lines ("I: ...") become the step's detail.
std::expected<void, std::string> run_builder(const sandbox::SandboxHandle& sandbox, const Config& cfg,
                                             const fs::path& part, FileLock& lock) {
  if (cfg.root_builder.find('/') == std::string::npos ? !runtime::linux_sandbox::program_found(cfg.root_builder)
                                                        : ::access(cfg.root_builder.c_str(), X_OK) != 0) {
    return std::unexpected(build_failed(cfg.root_builder + " is not installed"));
  }
  std::error_code ec;
  if (!fs::exists(cfg.debian_keyring, ec)) {
    return std::unexpected(build_failed("Debian's archive keyring is missing: " + cfg.debian_keyring));
  }
  auto owner = runtime::linux_sandbox::namespace_root_owner();
  if (!owner) return std::unexpected(build_failed("no id range for the build's user namespace"));
  // mmdebstrap's work folder belongs to the namespace's root; /var/tmp keeps it off a memory-backed /tmp.
  // Its name is the build's own (the caller holds that build's lock), so what a killed build left
  // there is removed here.
  const fs::path work = work_folder(cfg, part);
  if (fs::exists(fs::symlink_status(work, ec))) {
    if (auto removed = runtime::linux_sandbox::remove_tree(work); !removed) return std::unexpected(build_failed(removed.error()));
  }
  if (::mkdir(work.c_str(), 0700) != 0) {
    return std::unexpected(build_failed(fmt::format("cannot create {}: {}", work.string(), std::strerror(errno))));
  }
  if (::chown(work.c_str(), *owner, *owner) != 0) {
    fs::remove(work, ec);
    return std::unexpected(build_failed(std::string("chown: ") + std::strerror(errno)));
  }
  int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    fs::remove(work, ec);
    return std::unexpected(build_failed(fmt::format("cannot write {}: {}", part.string(), std::strerror(errno))));
  }
  util::Command command{cfg.root_builder, mmdebstrap_args(cfg),
                        {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                         {"LANG", "C.UTF-8"},
                         {"TMPDIR", work.string()},
                         {"HOME", work.string()}},
                        work};
  runtime::SpawnOptions options;
  options.clear_env = true;
  options.stdout_fd = out;
  options.pipe_stderr = true;
  // The builder and what it starts hold the cache's lock too (descriptor 3): nothing cleans up
  // under a builder that outlives a killed owner.
  options.pass_fds.emplace_back(lock.fd(), 3);
  auto child = runtime::linux_sandbox::spawn_as_namespace_root(command, options);
  ::close(out);
  if (!child) {
    (void)runtime::linux_sandbox::remove_tree(work);
    return std::unexpected(build_failed(child.error()));
  }
  lock.builder_started(child->pid);
  std::vector<std::string> lines;
  float fraction = kBuildStart;
  const auto deadline = Clock::now() + cfg.root_build_limit;
  bool timed_out = false;
  auto take_line = [&](std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return;
    if (line.starts_with("I: ")) {
      // Each stage moves the bar a little; the download and the installation are the long ones.
      fraction = std::min(kBuildEnd, fraction + 0.06f);
      update_progress(sandbox, [&](sandbox::SandboxProgress& p) {
        p.fraction = fraction;
        p.detail = line.substr(3);
      });
    }
    lines.push_back(std::move(line));
    if (lines.size() > 200) lines.erase(lines.begin(), lines.begin() + 100);
  };
  timed_out = !read_lines_until(child->err, deadline, take_line);
  const int status = end_within(child->pid, deadline, timed_out);
  child->close_all();
  if (auto removed = runtime::linux_sandbox::remove_tree(work); !removed) {
    util::logf("SANDBOX", "Arbeitsordner des Baus bleibt liegen: {}", removed.error());
  }
  if (timed_out) return std::unexpected(build_failed(util::timed_out_sentence(cfg.root_build_limit)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = tail_lines(lines, 15);
    return std::unexpected(build_failed(why.empty() ? fmt::format("mmdebstrap ended with {}", status) : why));
  }
  return {};
}

}  // namespace

const std::vector<std::string>& default_debian_packages() {
  // What the sandbox runs (the resident runner's Python, apt, iptables for the guard, bubblewrap for
  // the program confinement), what the agents and the code tools call, and the desktop: its X
  // servers, Xfce, the viewer's websocket bridge and noVNC, sound and the stream, the browser, text
  // recognition and the accessibility tree. No set-id helpers that nothing here uses (sudo, fuse):
  // the desktop brings its own sudo, and velk's commands run without new privileges.
  static const std::vector<std::string> list = {
      // the system and its tools
      "ca-certificates", "locales", "tzdata", "dbus", "dbus-x11", "procps", "psmisc", "iproute2", "iputils-ping",
      "bind9-dnsutils", "iptables", "bubblewrap", "less", "nano", "file", "bash-completion",
      "curl", "wget", "git", "gnupg", "unzip", "zip", "xz-utils", "bzip2", "jq", "ripgrep", "poppler-utils",
      "imagemagick", "python3", "python3-pip", "python3-venv", "xdg-utils", "desktop-file-utils", "libglib2.0-bin",
      // the desktop
      "xvfb", "x11vnc", "tigervnc-standalone-server", "x11-xserver-utils", "x11-utils", "xdotool", "wmctrl",
      "xclip", "websockify", "novnc", "socat", "ffmpeg", "pulseaudio", "pulseaudio-utils", "libasound2",
      "xfce4-session", "xfwm4", "xfce4-panel", "xfdesktop4", "xfce4-settings", "xfconf", "xfce4-terminal",
      "xfce4-whiskermenu-plugin", "xfce4-notifyd", "thunar", "mousepad", "chromium", "librsvg2-common",
      // the session's Secret Service, which keeps the browser's saved passwords encrypted
      "gnome-keyring", "libsecret-1-0", "libsecret-tools",
      "fonts-dejavu-core", "fonts-liberation2", "fonts-noto-color-emoji", "tesseract-ocr", "tesseract-ocr-eng",
      "tesseract-ocr-deu", "at-spi2-core", "gir1.2-atspi-2.0", "python3-gi", "python3-pyatspi"};
  return list;
}

bool valid_mirror(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return false;
  if (rest.empty() || rest.front() == '/') return false;
  // The address becomes one word of a sources line: nothing that ends the word or adds options.
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._~:/%+-").find(c) != std::string_view::npos;
  });
}

std::string debian_customize_script(const std::vector<std::string>& preload) {
  std::string s = fmt::format(
      "set -e\n"
      "export PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive\n"
      "getent group {0} >/dev/null || groupadd -g {1} {0}\n"
      "getent passwd {0} >/dev/null || useradd -m -u {1} -g {1} -s /bin/bash -c 'VELK Agent' {0}\n"
      "install -d -o {0} -g {0} /home/{0}/workspace /home/{0}/Desktop\n"
      "for l in de_DE en_US es_ES fr_FR it_IT zh_CN; do sed -i \"s/^# *$l.UTF-8 UTF-8/$l.UTF-8 UTF-8/\" "
      "/etc/locale.gen; done\n"
      "locale-gen >/dev/null\n"
      "update-locale LANG=en_US.UTF-8\n"
      "printf 'APT::Install-Recommends \"false\";\\nAPT::Install-Suggests \"false\";\\nAcquire::Languages "
      "\"none\";\\nAcquire::Retries \"3\";\\n' > /etc/apt/apt.conf.d/90velk\n"
      "mkdir -p /var/lib/velk\n"
      "apt-get clean\n",
      sandbox_os::kUser, sandbox_os::kUid);
  if (!preload.empty()) {
    std::string names;
    for (const auto& p : preload) names += " " + sandbox_channel::shell_quote(p);
    s += fmt::format("apt-get install -y -q --download-only{} >/dev/null\n", names);
  }
  // The package lists come with the root, fresh from its build.
  s += "touch /var/lib/apt/velk-lists-stamp\n";
  return s;
}

std::vector<std::string> mmdebstrap_args(const Config& c) {
  std::vector<std::string> a = {"--mode=unshare", "--variant=apt", "--format=tar", "--keyring=" + c.debian_keyring,
                                "--aptopt=Acquire::Retries \"3\"", "--aptopt=Acquire::Languages \"none\"",
                                "--dpkgopt=path-exclude=/usr/share/man/*", "--dpkgopt=path-exclude=/usr/share/info/*",
                                "--dpkgopt=path-exclude=/usr/share/doc/*",
                                "--dpkgopt=path-include=/usr/share/doc/*/copyright"};
  if (!c.debian_packages.empty()) a.push_back("--include=" + joined(c.debian_packages, ","));
  a.push_back("--customize-hook=chroot \"$1\" /bin/sh -c " +
              sandbox_channel::shell_quote(debian_customize_script(c.debian_preload)));
  a.push_back(c.debian_preload.empty() ? "--skip=cleanup/apt/lists" : "--skip=cleanup/apt/lists,cleanup/apt/cache");
  a.push_back(c.debian_suite);
  a.push_back("-");
  a.push_back(fmt::format("deb {} {} main", c.debian_mirror, c.debian_suite));
  a.push_back(fmt::format("deb {} {}-updates main", c.debian_mirror, c.debian_suite));
  a.push_back(fmt::format("deb {} {}-security main", c.debian_security_mirror, c.debian_suite));
  return a;
}

std::string debian_root_name(const Config& c) {
  // Everything that goes into the build names its archive.
  const std::string digest = shared::sha256_hex(joined(mmdebstrap_args(c), "\n"));
  return fmt::format("debian-{}-{}", c.debian_suite, digest.substr(0, 16));
}

std::expected<fs::path, std::string> debian_root_archive(const sandbox::SandboxHandle& sandbox,
                                                        const fs::path& dir) {
  const Config cfg = config();
  if (!valid_mirror(cfg.debian_mirror) || !valid_mirror(cfg.debian_security_mirror)) {
    return std::unexpected(build_failed(fmt::format("unusable archive address: {} {}", cfg.debian_mirror,
                                                    cfg.debian_security_mirror)));
  }
  if (cfg.debian_suite.empty() ||
      !std::all_of(cfg.debian_suite.begin(), cfg.debian_suite.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return std::unexpected(build_failed("unusable suite name: " + cfg.debian_suite));
  }
  std::vector<std::string> names = cfg.debian_packages;
  names.insert(names.end(), cfg.debian_preload.begin(), cfg.debian_preload.end());
  if (!names.empty() && !std::all_of(names.begin(), names.end(), [](const std::string& n) {
        return sandbox::valid_package_name({n}) && n.find('=') == std::string::npos;
      })) {
    return std::unexpected(build_failed("unusable package name in the list"));
  }
  const fs::path cache = cfg.root_cache.empty() ? dir : cfg.root_cache;
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return std::unexpected(build_failed(fmt::format("cannot create {}: {}", cache.string(), ec.message())));
  const std::string name = debian_root_name(cfg);
  const fs::path archive = cache / (name + ".tar");
  update_progress(sandbox, [](sandbox::SandboxProgress& p) {
    p.phase = sandbox::Phase::os_step;
    p.step = "packages";
    p.fraction = kBuildStart;
    p.detail.clear();
  });
  FileLock lock;
  if (!lock.take(cache / (name + ".lock"), cfg.root_build_limit)) {
    return std::unexpected(build_failed("another build of the same root did not finish"));
  }
  if (fs::is_regular_file(archive, ec)) {
    util::logf("SANDBOX", "Debian-Wurzel aus dem Vorrat: {}", archive.string());
    return archive;
  }
  util::logf("SANDBOX", "Baue die Debian-Wurzel ({}, {})", cfg.debian_suite, cfg.debian_mirror);
  const fs::path part = cache / (name + ".tar.part");
  if (auto built = run_builder(sandbox, cfg, part, lock); !built) {
    fs::remove(part, ec);
    return std::unexpected(built.error());
  }
  fs::rename(part, archive, ec);
  if (ec) return std::unexpected(build_failed(fmt::format("cannot keep {}: {}", archive.string(), ec.message())));
  return archive;
}

std::expected<void, std::string> build_debian(const sandbox::SandboxHandle& sandbox, const fs::path& dir) {
  auto archive = debian_root_archive(sandbox, dir);
  if (!archive) return std::unexpected(archive.error());
  set_progress(sandbox, sandbox::Phase::importing, 0.88f);
  auto imported = runtime::import_or_create(*archive, dir);
  // A root built for this data folder alone is not kept once it is in place.
  if (imported && config().root_cache.empty()) {
    std::error_code ec;
    fs::remove(*archive, ec);
  }
  if (!imported) return std::unexpected(sandbox::message("sandbox_import_failed", {imported.error()}));
  return {};
}

}  // namespace velk::provision
