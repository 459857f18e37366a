/*
 * Starts, watches and stops one QEMU machine and reaches its guest over SSH. A start goes from the
 * remembered readiness through two locks to an SSH probe of a machine that may already be up;
 * failing that, it prepares the key pair and home disk, spawns QEMU and polls the serial log. The
 * host key read from that log goes into known_hosts, without which the SSH login is refused.
 * Options, the process slot and the time of the last readiness are process-wide, each under its
 * own mutex. Set the options before a start, since several helpers read them afresh.
 */
#include "qemu/qemu.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/build_values.hpp"

namespace velk::qemu {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_options_mutex;
Options g_options;

// The running QEMU: its pid, and whether it has been reaped (the pid may belong to another
// process by then).
std::mutex g_process_mutex;
// Holds a QEMU spawned by this process; one started by another process never appears here and is
// reached over SSH alone. The pid may be signalled or waited for only while g_vm_reaped is false.
pid_t g_vm_pid = -1;
bool g_vm_reaped = true;

std::mutex g_ready_mutex;
std::optional<Clock::time_point> g_last_ready;

// Starts in this process wait for each other; the lock file keeps other processes out too.
std::mutex g_start_mutex;

// Takes a whole decimal number from 1 to 65535 and otherwise keeps the fallback: "40022" is used,
// while "0", "70000" and "40022x" are not, the last because parsing stops before the end of the
// text.
std::uint16_t env_port(const char* name, std::uint16_t fallback) {
  const char* v = util::test_env(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  return (*end == '\0' && n > 0 && n < 65536) ? static_cast<std::uint16_t>(n) : fallback;
}

// The error_code overload turns a missing or unreadable path into false where the other one would
// throw. Symbolic links are followed, so a link to a regular file counts.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A file that cannot be opened reads as empty text. wait_ready depends on this while QEMU has not
// yet created the serial log.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string trim(std::string_view s) { return std::string(helpers::trim(s)); }

// An unset PATH is replaced by a short default. Empty entries are skipped, so "/a::/b" tries /a
// and /b and not the current directory.
std::optional<fs::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      // Both tests are needed: access with X_OK also succeeds for a folder that may be entered.
      if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string quote(std::string_view v) { return sandbox_channel::shell_quote(v); }

// The first `n` characters and "…" when the text was longer.
std::string excerpt(std::string_view text, std::size_t n) {
  std::string_view head = helpers::first_chars(text, n);
  std::string out(head);
  if (head.size() < text.size()) out += "\xE2\x80\xA6";
  return out;
}

// A lock file held for the life of the object (flock; released when the descriptor closes).
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) {
    // The flock belongs to the open file, so a child that inherited the descriptor would keep it
    // locked after this object is gone. O_CLOEXEC stops a long-running QEMU from doing that. The
    // file itself stays on disk; only the lock is released.
    fd_ = ::open((folder / ".velk-start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // flock blocks until the current holder lets go. A signal can interrupt that wait with
      // EINTR, which is no refusal, so the call is repeated.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// The limit itself is outside the window: with a ready_memory of 10 s, a readiness 9.9 s old still
// counts and one exactly 10 s old does not.
bool ready_recently(const Options& o) {
  std::lock_guard lock(g_ready_mutex);
  if (!g_last_ready) return false;
  auto now = Clock::now();
  return now < *g_last_ready || now - *g_last_ready < o.ready_memory;
}

void mark_ready() {
  std::lock_guard lock(g_ready_mutex);
  g_last_ready = Clock::now();
}

// Takes the QEMU process out of its slot; -1 when it was empty or already reaped.
pid_t take_process() {
  // Reading and emptying the slot under one lock means that two power-offs at once cannot both get
  // the pid, so it is killed and waited for by one of them.
  std::lock_guard lock(g_process_mutex);
  pid_t pid = g_vm_reaped ? -1 : g_vm_pid;
  g_vm_pid = -1;
  g_vm_reaped = true;
  return pid;
}

std::string base64(std::string_view bytes) { return sandbox_channel::encode_base64(bytes); }

}  // namespace

void set_options(Options o) {
  std::lock_guard lock(g_options_mutex);
  g_options = std::move(o);
}

// Returns a copy with the port variables applied on top. The stored options stay as they were set,
// so a variable that is removed later gives the stored port back.
Options options() {
  std::lock_guard lock(g_options_mutex);
  Options o = g_options;
  o.ssh_port = env_port("VELK_VM_SSH_PORT", o.ssh_port);
  o.viewer_port = env_port("VELK_DESKTOP_PORT", o.viewer_port);
  o.devtools_port = env_port("VELK_VM_DEVTOOLS_PORT", o.devtools_port);
  return o;
}

fs::path vm_dir() {
  if (const char* v = std::getenv("VELK_VM_DIR")) return fs::path(v);
  return util::data_dir() / "sandbox_vm";
}
fs::path ssh_key_path() { return vm_dir() / "id_ed25519"; }
fs::path known_hosts_path() { return vm_dir() / "known_hosts"; }
fs::path serial_log_path() { return vm_dir() / "serial.log"; }

// home.qcow2 is left out on purpose of this check, because start_vm creates that disk itself when
// it is missing.
bool vm_image_present() {
  const fs::path d = vm_dir();
  return is_file(d / "system.qcow2") && is_file(d / "vmlinuz") && is_file(d / "initrd.img");
}

bool vm_process_running() {
  std::lock_guard lock(g_process_mutex);
  if (g_vm_pid <= 0 || g_vm_reaped) return false;
  int st = 0;
  // waitpid gives 0 while QEMU runs. Its pid or an error means that there is nothing left to wait
  // for; the slot is then marked reaped, so a later power-off sends no signal to a reused pid.
  pid_t r = ::waitpid(g_vm_pid, &st, WNOHANG);
  if (r == 0) return true;
  g_vm_reaped = true;
  return false;
}

std::string openssh_path(std::string_view name) {
  fs::path candidate = fs::path("/usr/bin") / std::string(name);
  return is_file(candidate) ? candidate.string() : std::string(name);
}

// The destination has to stay last, because callers append the remote command after it. BatchMode
// makes ssh fail where it would ask a question, and strict checking refuses the login until
// known_hosts holds the guest's host key.
std::vector<std::string> ssh_options(std::string_view user) {
  const Options o = options();
  return {"-i", ssh_key_path().string(), "-p", std::to_string(o.ssh_port), "-o", "BatchMode=yes", "-o",
          "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + known_hosts_path().string(), "-o",
          "LogLevel=ERROR", "-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=15", "-T",
          std::string(user) + "@127.0.0.1"};
}

namespace {
std::string ssh_program() {
  Options o = options();
  return o.ssh_program.empty() ? openssh_path("ssh") : o.ssh_program;
}
}  // namespace

// The remote side hands the command to a shell as one string, so every argument is quoted here to
// arrive unsplit. exec replaces that shell with the program, whose exit code ssh then passes on.
util::Command ssh_command(std::string_view user, const std::vector<std::string>& argv) {
  std::string remote = "cd / && exec";
  for (const auto& a : argv) remote += " " + quote(a);
  util::Command c{ssh_program(), ssh_options(user), {}, {}};
  c.args.push_back(std::move(remote));
  return c;
}

std::expected<void, std::string> make_ssh_key(const fs::path& key, const std::string& keygen,
                                              const std::string& comment) {
  // One mutex for all key paths: calls for different keys wait for each other as well.
  static std::mutex making;
  std::lock_guard lock(making);
  fs::path pub = key;
  pub += ".pub";
  if (is_file(key) && is_file(pub)) return {};
  std::error_code ec;
  fs::create_directories(key.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // The pair is made under a temporary name and moved into place when ssh-keygen has succeeded.
  // For id_ed25519 that gives id_ed25519.new and id_ed25519.new.pub, as ssh-keygen appends .pub
  // itself.
  fs::path fresh = key;
  fresh += ".new";
  fs::path fresh_pub = fresh;
  fresh_pub += ".pub";
  // Leftovers of an interrupted run would bring up the overwrite question. That these files are
  // usually absent is no error, and ec is set anew by the renames below.
  fs::remove(fresh, ec);
  fs::remove(fresh_pub, ec);
  auto run = util::run_with_timeout(
      util::Command{keygen, {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", fresh.string()}, {}, {}},
      std::nullopt, 120s);
  if (!run) return std::unexpected("ssh-keygen: " + run.error());
  if (run->code != 0) return std::unexpected(std::string("ssh-keygen failed"));
  // The public half first: a private key on its own is taken for a pair cut short.
  fs::rename(fresh_pub, pub, ec);
  if (!ec) fs::rename(fresh, key, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<std::string, std::string> ensure_ssh_key() {
  const fs::path key = ssh_key_path();
  Options o = options();
  const std::string keygen = o.ssh_keygen_program.empty() ? openssh_path("ssh-keygen") : o.ssh_keygen_program;
  if (auto made = make_ssh_key(key, keygen, "velk-sandbox"); !made) return std::unexpected(made.error());
  fs::path pub = key;
  pub += ".pub";
  std::ifstream in(pub, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: {}", pub.string(), std::strerror(errno)));
  // The text is returned as it stands in the file, with its line end; vm_args trims it before
  // encoding.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ssh passes on the exit code of "true", which is 0, and reports its own failures such as a
// refused connection or an unknown host key as 255. A guest whose key is not yet in known_hosts
// therefore counts as not ready.
bool vm_ssh_ready() {
  auto run = util::run_with_timeout(ssh_command("root", {"true"}), std::nullopt, options().ssh_probe_limit);
  return run && run->code == 0;
}

void clear_last_ready() {
  std::lock_guard lock(g_ready_mutex);
  g_last_ready.reset();
}

void vm_systemctl() {
  // Cleared before the shutdown begins, so that a start_vm running meanwhile does not answer from
  // memory for a machine that is going down.
  clear_last_ready();
  const Options o = options();
  // The known_hosts file stands for a machine that another process may have started; it gets the
  // power-off too, although there is no pid for it here.
  if (vm_process_running() || is_file(known_hosts_path())) {
    (void)util::run_with_timeout(ssh_command("root", {"systemctl", "poweroff"}), std::nullopt, 10s);
  }
  const auto since = Clock::now();
  while (vm_process_running() && Clock::now() - since < o.poweroff_wait) std::this_thread::sleep_for(200ms);
  // If QEMU ended in time, vm_process_running has already reaped it and this gives -1, so nothing
  // is killed.
  pid_t pid = take_process();
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    // A killed child remains a zombie until it is waited for.
    runtime::wait_child(pid, -1);
  }
}

// Same sequence as vm_systemctl with other limits: with the default options it allows 30 s for the
// SSH call and 15 s for QEMU to end, against 10 s and 20 s there.
void poweroff() {
  clear_last_ready();
  const Options o = options();
  if (vm_process_running() || is_file(known_hosts_path())) {
    util::Command c{ssh_program(), ssh_options("root"), {}, {}};
    c.args.push_back("systemctl poweroff");
    (void)util::run_with_timeout(c, std::nullopt, 30s);
  }
  const auto since = Clock::now();
  while (vm_process_running() && Clock::now() - since < o.exit_poweroff_wait) std::this_thread::sleep_for(200ms);
  pid_t pid = take_process();
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    runtime::wait_child(pid, -1);
  }
}

std::optional<fs::path> find_qemu() {
  std::vector<fs::path> candidates;
  if (const char* v = std::getenv("VELK_QEMU"); v && *v) candidates.emplace_back(v);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) candidates.push_back(self.parent_path() / "qemu" / "qemu-system-x86_64");
  candidates.push_back(util::data_dir() / "qemu" / "qemu-system-x86_64");
  // A candidate that is no regular file is passed over without an error, so a wrong VELK_QEMU
  // leads on to the next place.
  for (const auto& c : candidates) {
    if (is_file(c)) return c;
  }
  return on_path("qemu-system-x86_64");
}

std::optional<fs::path> qemu_img_path() {
  auto q = find_qemu();
  if (!q) return std::nullopt;
  fs::path img = q->parent_path() / "qemu-img";
  if (is_file(img)) return img;
  return std::nullopt;
}

std::string accelerator() {
  // Opening the device tests the permission as well as the presence; a /dev/kvm this user may not
  // open gives "tcg".
  int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "tcg";
  ::close(fd);
  return "kvm";
}

bool probe_accelerator() {
  auto q = find_qemu();
  if (!q) return false;
  // QMP accepts other commands only after qmp_capabilities, and quit ends QEMU so that the probe
  // need not run into its time limit.
  const std::string qmp = "{\"execute\":\"qmp_capabilities\"}\n{\"execute\":\"quit\"}\n";
  auto run = util::run_with_timeout(
      util::Command{q->string(),
                    {"-machine", "q35", "-accel", accelerator(), "-nodefaults", "-display", "none", "-S", "-qmp",
                     "stdio"},
                    {},
                    {}},
      qmp, options().probe_limit);
  if (!run || run->timed_out) return false;
  // The greeting QEMU sends by itself contains no "return", so finding one shows that a command
  // was answered.
  return run->stdout_text.find("\"return\"") != std::string::npos &&
         helpers::to_lower(run->stderr_text).find("no accelerator") == std::string::npos;
}

std::uint32_t memory_mib(double ram_total_gb) {
  double mib = ram_total_gb * 1024.0 * 0.5;
  // The fraction is cut off: 15.9 GB gives 8140.8 and so 8140 MiB. Zero, negative and NaN input
  // becomes 0 here and is raised to 2048 by the clamp.
  long long whole = mib > 0 ? static_cast<long long>(mib) : 0;
  return static_cast<std::uint32_t>(std::clamp<long long>(whole, 2048, 8192));
}

std::uint32_t processors(unsigned cpu_threads) { return std::clamp<unsigned>(cpu_threads / 2, 2, 8); }

std::vector<std::pair<std::uint16_t, std::uint16_t>> forwards() {
  const Options o = options();
  return {{o.ssh_port, 22}, {o.viewer_port, 16080}, {o.devtools_port, 19224}};
}

std::vector<std::string> vm_args(const fs::path& dir, std::uint32_t memory, std::uint32_t cpus,
                                 std::string_view public_key,
                                 const std::vector<std::pair<std::uint16_t, std::uint16_t>>& fwd,
                                 std::string_view accel) {
  std::string netdev = "user,id=n0,restrict=off";
  for (const auto& [host, guest] : fwd) netdev += fmt::format(",hostfwd=tcp:127.0.0.1:{}-:{}", host, guest);
  // The two unmap settings let blocks that the guest discards or fills with zeroes be given back
  // by the qcow2 file.
  auto drive = [&](const char* name) {
    return "file=" + (dir / name).string() + ",if=virtio,discard=unmap,detect-zeroes=unmap";
  };
  // The order of the drives matters: the first virtio disk is /dev/vda, which root= names, so
  // system.qcow2 must come before home.qcow2. The public key is base64-encoded because its spaces
  // would split it into several kernel parameters.
  return {"-machine", "q35",
          "-accel", std::string(accel),
          "-cpu", "max",
          "-smp", std::to_string(cpus),
          "-m", std::to_string(memory),
          "-kernel", (dir / "vmlinuz").string(),
          "-initrd", (dir / "initrd.img").string(),
          "-append", "root=/dev/vda rw console=ttyS0 quiet loglevel=3 velk.ssh_key=" + base64(helpers::trim(public_key)),
          "-drive", drive("system.qcow2"),
          "-drive", drive("home.qcow2"),
          "-netdev", netdev,
          "-device", "virtio-net-pci,netdev=n0",
          "-device", "virtio-rng-pci",
          "-device", "virtio-balloon-pci",
          "-display", "none",
          "-vga", "none",
          "-serial", "file:" + (dir / "serial.log").string(),
          "-monitor", "none",
          "-name", "velk-sandbox"};
}

std::optional<std::string> parse_host_key(std::string_view serial_text) {
  for (std::string_view raw : helpers::split_lines(serial_text)) {
    std::string_view line = helpers::trim(raw);
    // 13 is the length of the marker with its trailing space. A line that fails here or below is
    // skipped and the search goes on.
    if (line.size() < 13 || !line.starts_with("VELK-HOSTKEY ")) continue;
    std::string_view rest = helpers::trim(line.substr(13));
    auto parts = helpers::split_on(rest, " ");
    // Splitting at single spaces must give exactly two parts, so a trailing comment or a doubled
    // space rules the line out. Together with the character test below, this limits what can get
    // from the guest's output into known_hosts.
    if (parts.size() != 2 || parts[0] != "ssh-ed25519" || parts[1].size() < 41) continue;
    bool ok = std::all_of(parts[1].begin(), parts[1].end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
             c == '=';
    });
    if (ok) return std::string(rest);
  }
  return std::nullopt;
}

namespace {

// The valid-UTF-8 text of a file, else empty.
std::string utf8_file(const fs::path& p) {
  std::string t = read_text(p);
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(t, i, len);
    // U+FFFD stands for undecodable bytes unless the file really contains its three-byte form. One
    // bad sequence empties the whole result; for a serial log caught in the middle of a character,
    // the next poll simply reads it again.
    if (c == U'\uFFFD' && !(len == 3 && t.compare(i, 3, "\xEF\xBF\xBD") == 0)) return {};
    i += len;
  }
  return t;
}

std::expected<void, std::string> wait_ready(const Options& o) {
  const auto began = Clock::now();
  const fs::path kh = known_hosts_path();
  for (;;) {
    if (Clock::now() - began >= o.ready_wait) return std::unexpected(std::string("sandbox VM did not get ready"));
    // A missing child ends the wait early only while there is no known_hosts file; with one,
    // polling goes on until the time limit.
    if (!vm_process_running() && !is_file(kh)) {
      std::string log = trim(utf8_file(vm_dir() / "qemu.log"));
      return std::unexpected("QEMU ended: " + excerpt(log, 600));
    }
    const std::string serial = utf8_file(serial_log_path());
    if (auto key = parse_host_key(serial)) {
      // The bracketed form with the port is how OpenSSH looks up a host on a port other than 22.
      const std::string line = fmt::format("[127.0.0.1]:{} {}\n", o.ssh_port, *key);
      // Compared first so that the file is not rewritten at each poll. The line replaces the whole
      // content, so a new host key or port leaves no old entry behind.
      if (read_text(kh) != line) {
        if (auto w = util::write_atomic(kh, line); !w) return std::unexpected(w.error());
      }
    }
    // The SSH login comes last because it is the slow test. One begun just before the deadline
    // still runs to its own limit, so with the defaults the wait can last about 98 s instead of 90
    // s.
    if (serial.find("VELK-READY") != std::string::npos && is_file(kh) && vm_ssh_ready()) {
      auto secs = std::chrono::duration<double>(Clock::now() - began).count();
      util::logf("VM", "bereit nach {:.1f} s", secs);
      mark_ready();
      return {};
    }
    std::this_thread::sleep_for(o.ready_interval);
  }
}

}  // namespace

std::expected<void, std::string> start_vm() {
  const Options o = options();
  if (ready_recently(o)) return {};
  const fs::path dir = vm_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected(std::string("sandbox VM not set up"));
  // Both locks are held until the function returns, including the readiness wait, so a second
  // caller stays blocked for the whole start of the first.
  std::lock_guard in_process(g_start_mutex);
  FolderLock folder_lock(dir);
  // A start that ran while this one waited for the lock may have made the machine ready.
  if (ready_recently(o)) return {};
  const fs::path kh = known_hosts_path();
  if (vm_process_running() || is_file(kh)) {
    if (vm_ssh_ready()) {
      mark_ready();
      return {};
    }
  }
  // Our QEMU is up but does not answer yet, for instance after an earlier wait ran out. Waiting
  // again avoids a second machine on the same disks.
  if (vm_process_running()) return wait_ready(o);
  if (!vm_image_present()) return std::unexpected(std::string("sandbox VM not set up"));
  auto program = find_qemu();
  if (!program) return std::unexpected(std::string("QEMU not found"));
  auto key = ensure_ssh_key();
  if (!key) return std::unexpected(key.error());
  const hardware::HardwareInfo hw = o.hardware ? *o.hardware : hardware::probe();
  const std::uint32_t memory = memory_mib(hw.ram_total_gb);
  const std::uint32_t cpus = processors(hw.cpu_threads);
  // The disk is created only when absent, which keeps the data of earlier runs. 256G is the size
  // the guest sees; the qcow2 file grows as it is written.
  if (!is_file(dir / "home.qcow2")) {
    auto img = qemu_img_path();
    if (!img) return std::unexpected(std::string("qemu-img not found"));
    auto made = util::run_with_timeout(util::Command{img->string(),
                                                     {"create", "-q", "-f", "qcow2", "-o", "cluster_size=2M",
                                                      (dir / "home.qcow2").string(), "256G"},
                                                     {},
                                                     {}},
                                       std::nullopt, o.home_disk_limit);
    if (!made) return std::unexpected(made.error());
    if (made->code != 0) return std::unexpected("qemu-img: " + trim(made->stderr_text));
  }
  // Without this, the VELK-READY and host key of the previous run could be taken for those of the
  // new machine.
  fs::remove(serial_log_path(), ec);
  // Emptied at each start, so the excerpt in wait_ready's error comes from this run.
  int log = ::open((dir / "qemu.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return std::unexpected(std::string(std::strerror(errno)));
  runtime::SpawnOptions spawn;
  spawn.stdout_fd = log;
  spawn.stderr_fd = log;
  auto child = runtime::spawn(util::Command{program->string(),
                                            vm_args(dir, memory, cpus, *key, forwards(), accelerator()), {}, {}},
                              spawn);
  ::close(log);
  if (!child) return std::unexpected("QEMU: " + child.error());
  util::logf("VM", "gestartet ({} MB, {} Kerne, pid {})", memory, cpus, child->pid);
  {
    // Must be filled before wait_ready, which would otherwise find no running process and report
    // that QEMU ended.
    std::lock_guard lock(g_process_mutex);
    g_vm_pid = child->pid;
    g_vm_reaped = false;
  }
  return wait_ready(o);
}

void install_seam() {
  runtime::VmSeam seam;
  seam.find_qemu = []() -> std::optional<std::string> {
    auto q = find_qemu();
    return q ? std::optional<std::string>(q->string()) : std::nullopt;
  };
  seam.vm_image_present = [] { return vm_image_present(); };
  seam.probe_accelerator = [] { return probe_accelerator(); };
  seam.start_vm = [] { return start_vm(); };
  seam.poweroff = [] { poweroff(); };
  seam.clear_last_ready = [] { clear_last_ready(); };
  seam.ssh_command = [](std::string_view user, const std::vector<std::string>& argv) {
    return ssh_command(user, argv);
  };
  runtime::set_vm_seam(std::move(seam));
}

}  // namespace velk::qemu
