#include "desktop/session.hpp"

#include <unistd.h>

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <fstream>
#include <cmath>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "desktop/env.hpp"
#include "desktop/gate.hpp"
#include "desktop/health.hpp"
#include "desktop/programs.hpp"
#include "desktop/root.hpp"
#include "desktop/scripts.hpp"
#include "desktop/status.hpp"
#include "desktop/texts.hpp"
#include "i18n/i18n.hpp"
#include "net/http_client.hpp"
#include "netguard/netguard.hpp"
#include "runtime/child_process.hpp"
#include "runtime/container.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox_channel/channel.hpp"
#include "toolsets/scripts.hpp"
#include "util/atomic_write.hpp"
#include "util/paths.hpp"
#include "util/error_text.hpp"
#include "util/log.hpp"
#include "util/service_thread.hpp"
#include "util/tasks.hpp"

namespace velk::desktop {
namespace {

std::atomic<std::uint64_t> g_budget{2'304'000};

Runtime runtime_kind() {
  switch (runtime::active_kind()) {
    case runtime::Kind::local: return Runtime::local;
    case runtime::Kind::vm: return Runtime::vm;
    case runtime::Kind::wsl: break;
  }
  return Runtime::linux_sandbox;
}

std::string fill(std::string_view templ, std::string_view value) { return i18n::fill(templ, {value}); }

// The GPU step: a Direct3D 12 adapter of a WSL host. This build runs on Linux hosts, where the
// sandbox has no /dev/dxg and the program carries no Direct3D 12 Vulkan driver: the step records
// that no GPU line applies and removes a manifest an earlier program may have left.
void gpu_step(const DesktopState& desktop) {
  std::string adapter;
  if (runtime_kind() == Runtime::linux_sandbox && desktop.shared->gpu.load()) {
    adapter = pick_gpu(desktop.shared->options.host_gpus());
  }
  if (!adapter.empty()) {
    auto check = sandbox_channel::run(
        "root", "[ -e /dev/dxg ] && [ -e /usr/lib/wsl/lib/libd3d12core.so ] || echo NOGPU; true",
        desktop.shared->options.check_limit);
    if (check && check->stdout_text.find("NOGPU") == std::string::npos) {
      util::log("DESKTOP", "Grafikkarte nicht verfügbar: der Direct3D-12-Treiber gehört nicht zu diesem Programm");
    }
  }
  (void)sandbox_channel::run("root", "rm -f /usr/share/vulkan/icd.d/velk_dzn_icd.x86_64.json 2>/dev/null; true",
                             desktop.shared->options.check_limit);
  set_gpu_line("");
}


// What the session shell writes to its standard output: the ready line, or its end.
struct SessionWatch {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  bool ended = false;
};

// Reads the session's output until it closes; other lines go to the log.
void watch_session_output(int fd, SessionWatch& watch) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == kSessionReadyLine) {
        std::lock_guard lock(watch.mutex);
        watch.ready = true;
        watch.changed.notify_all();
      } else if (!line.empty()) {
        util::logf("DESKTOP", "Sitzung: {}", line.substr(0, 300));
      }
    }
    if (pending.size() > 4096) pending.clear();
  }
  std::lock_guard lock(watch.mutex);
  watch.ended = true;
  watch.changed.notify_all();
}

// Until the ready line (true), the session's end or the deadline (false). The shell's own end is
// looked at every second too: a program it left behind may still hold its output open.
bool wait_for_ready(SessionWatch& watch, std::chrono::steady_clock::time_point deadline,
                    const std::function<bool()>& session_alive) {
  std::unique_lock lock(watch.mutex);
  for (;;) {
    if (watch.ready) return true;
    if (watch.ended || std::chrono::steady_clock::now() >= deadline) return false;
    lock.unlock();
    const bool alive = session_alive();
    lock.lock();
    if (!alive && !watch.ready) return false;
    watch.changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
                             [&] { return watch.ready || watch.ended; });
  }
}

}  // namespace

std::uint64_t pixel_budget() { return g_budget.load(); }
void set_pixel_budget(std::uint64_t pixels) { g_budget.store(pixels); }

bool session_held(const DesktopState& desktop) {
  std::lock_guard lock(desktop.shared->session_lock);
  return desktop.shared->session.has_value();
}

bool stream_ready(const DesktopState& desktop) {
  net::Request req;
  req.url = fmt::format("http://127.0.0.1:{}/velk.html?token={}", desktop.shared->options.viewer_port,
                        desktop.shared->token);
  net::Limits limits;
  limits.connect = desktop.shared->options.probe_timeout;
  limits.total = desktop.shared->options.probe_timeout;
  limits.max_body = 1 << 20;
  auto res = net::fetch(req, limits);
  return res && res->status >= 200 && res->status < 300;
}

StreamChoice decide_stream(std::string_view mode, bool local, std::string_view output, bool failed) {
  StreamChoice c;
  if (local) {
    c.stream = "classic";
    c.note = "cloud";
    return c;
  }
  if (mode == "classic") {
    c.stream = "classic";
    c.note = "off";
    return c;
  }
  std::string word = "none";
  std::uint32_t cores = 1;
  if (!failed) {
    std::istringstream in{std::string(output)};
    std::string w, n;
    if (in >> w) word = w;
    if (in >> n) {
      try {
        std::size_t used = 0;
        unsigned long v = std::stoul(n, &used);
        if (used == n.size() && v <= 0xFFFFFFFFul) cores = static_cast<std::uint32_t>(v);
      } catch (...) {
      }
    }
  }
  if (word == "nvenc") {
    c.stream = "video";
    c.encoder = "nvenc";
    c.budget = 3'686'400;
  } else if (word == "vp9" && (cores >= 4 || mode == "video")) {
    c.stream = "video";
    c.encoder = "vp9";
  } else if (word == "vp9") {
    c.stream = "classic";
    c.note = "few_cores";
  } else if (word == "no_ffmpeg") {
    c.stream = "classic";
    c.note = "no_ffmpeg";
  } else {
    c.stream = "classic";
    c.note = "no_encoder";
  }
  util::logf("DESKTOP", "Bildweg: {} (Einstellung {}, Kodierer {}, {} Kerne{}{})", c.stream, mode, word, cores,
             c.note.empty() ? "" : ", ", c.note);
  return c;
}

void probe_video(const DesktopState& desktop) {
  std::string mode;
  {
    std::shared_lock lock(desktop.shared->stream_mode_lock);
    mode = desktop.shared->stream_mode;
  }
  const bool local = runtime_kind() == Runtime::local;
  std::string output;
  bool failed = false;
  if (!local && mode != "classic") {
    auto out = sandbox_channel::run(
        "velk",
        fmt::format("command -v ffmpeg >/dev/null 2>&1 || {{ echo no_ffmpeg $(nproc); exit 0; }}; sh {} probe {}",
                    "/usr/local/lib/velk/stream", gpu_line().empty() ? 0 : 1),
        desktop.shared->options.probe_video_limit);
    if (!out) {
      util::logf("DESKTOP", "Kodierer-Probe: {}", out.error());
      failed = true;
    } else {
      output = out->stdout_text;
    }
  }
  StreamChoice c = decide_stream(mode, local, output, failed);
  set_pixel_budget(c.budget);
  std::unique_lock lock(desktop.shared->status_lock);
  desktop.shared->status.stream = c.stream;
  desktop.shared->status.encoder = c.stream == "video" ? c.encoder : "";
  desktop.shared->status.stream_note = c.note;
  desktop.shared->status.viewer_url =
      viewer_url(desktop.shared->options.viewer_port, desktop.shared->token, c.stream == "video");
}

std::string current_video_line(const DesktopState& desktop) {
  std::shared_lock lock(desktop.shared->status_lock);
  return video_start_line(desktop.shared->status.stream, desktop.shared->status.encoder);
}

std::expected<void, std::string> ensure_started(const DesktopState& desktop) {
  // The session, its root watcher and its checks are the program's, whichever task asked for the
  // desktop: they run outside every task's container, so no task's end takes the desktop along.
  runtime::ContainerScope outside(nullptr);
  auto& sh = *desktop.shared;
  sh.last_use.store(unix_now());
  sh.pending_start.store(false);
  std::lock_guard start(sh.start_lock);
  std::unique_lock stream(sh.stream_lock);
  const Options& opt = sh.options;

  {
    std::string state;
    {
      std::shared_lock lock(sh.status_lock);
      state = sh.status.state;
    }
    // A running desktop holds the user's windows: one slow answer on a busy machine must not
    // restart it, so it gets a few probes before it counts as broken.
    if (state == "running") {
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (stream_ready(desktop)) return {};
      }
    }
  }
  if (auto gate = start_gate(desktop); !gate) {
    util::logf("DESKTOP", "Desktop-Ansicht nicht verfügbar: {}", gate.error());
  }
  set_state(desktop, "starting", MessageKey::checking);
  const Runtime kind = runtime_kind();
  const bool vm_or_local = kind != Runtime::linux_sandbox;

  auto check = sandbox_channel::run(
      "root",
      fmt::format("export PATH=/usr/sbin:/usr/bin:/sbin:/bin; for b in {}; do command -v $b >/dev/null 2>&1 || echo MISSING $b; done",
                  required_programs(vm_or_local)),
      opt.check_limit);
  if (!check) return std::unexpected(check.error());
  if (check->stdout_text.find("MISSING") != std::string::npos) {
    set_state(desktop, "installing", MessageKey::installing);
    auto install = sandbox_channel::run("root", apt_script(desktop_packages()), opt.install_limit);
    if (!install) return std::unexpected(install.error());
    if (install->code != 0) {
      std::string message = util::error_text(
          "desktop_install_failed",
          fill(text(Text::install_failed, i18n::current_language()), install->stdout_text + "\n" + install->stderr_text));
      set_state_message(desktop, "error", message);
      return std::unexpected(message);
    }
  }

  // Beside the session: the optional tools install in the background, the installed creative apps
  // get their program links, and the network guard's rules are applied again.
  spawn_tool_check(desktop);
  link_zorv_apps(desktop);
  netguard::apply_guard();
  util::logf("DESKTOP", "Netzwächter der Sandbox: {}", netguard::state().state);

  gpu_step(desktop);

  SetupInputs in;
  in.lang = i18n::current_language();
  in.gpu = !gpu_line().empty();
  in.local = kind == Runtime::local;
  in.zorv_sums = toolsets::recorded_package_sums();
  auto setup = sandbox_channel::run("root", setup_script(in), opt.check_limit);
  if (!setup) return std::unexpected(setup.error());
  if (setup->code != 0) util::logf("DESKTOP", "Setup-Warnung: {}", setup->stderr_text);

  if (kind != Runtime::local) start_root_watcher(desktop);

  probe_video(desktop);
  set_state(desktop, "starting", MessageKey::starting);

  auto watch = std::make_shared<SessionWatch>();
  {
    std::lock_guard lock(sh.session_lock);
    sh.session.reset();
    SessionInputs si;
    si.prefix = env_prefix();
    {
      std::shared_lock size(sh.size_lock);
      si.width = sh.width;
      si.height = sh.height;
    }
    si.token = sh.token;
    si.runtime = kind;
    si.video_line = current_video_line(desktop);
    si.keyring_key = keyring_key(util::data_dir());
    std::string script = session_script(si);
    if (kind == Runtime::local) write_viewer_token(util::data_dir(), sh.token);
    runtime::ensure_running();
    runtime::SpawnOptions o;
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    // The session's programs keep what Chromium's and the wrapper's own sandboxes need. The last
    // word names the session script for velk-held, which ends the whole session after a task held it.
    auto child = runtime::spawn(
        runtime::sandbox_command("velk", {"/bin/sh", "-s", kSessionScriptName}, runtime::Confinement::desktop), o);
    if (!child) {
      return std::unexpected(util::error_text(
          "desktop_process_failed", fill(text(Text::process_failed, i18n::current_language()), child.error())));
    }
    int in_fd = child->in;
    sh.session.emplace(child->pid, -1, -1);
    util::start_service_thread("desktop script", [in_fd, script] {
      write_fully(in_fd, script);
      ::close(in_fd);
    }).detach();
    int out_fd = child->out;
    util::start_service_thread("desktop session", [out_fd, watch] {
      watch_session_output(out_fd, *watch);
      ::close(out_fd);
    }).detach();
  }

  // However long a busy machine takes: the session says when its bridge takes connections, or
  // ends; the limit only catches a session that does neither.
  const auto deadline = std::chrono::steady_clock::now() + opt.start_limit;
  const auto session_alive = [&sh] {
    std::lock_guard lock(sh.session_lock);
    return sh.session && sh.session->running();
  };
  bool ready = wait_for_ready(*watch, deadline, session_alive);
  // Then the door in front of it, through the same way the window takes.
  while (ready && std::chrono::steady_clock::now() < deadline) {
    if (stream_ready(desktop)) {
      set_state(desktop, "running", MessageKey::running);
      return {};
    }
    if (!session_alive()) break;
    std::this_thread::sleep_for(opt.probe_pause);
  }
  if (!ready) util::log("DESKTOP", session_alive() ? "Die Sitzung meldet sich nicht bereit" : "Die Sitzung endete vor ihrer Bereitschaft");
  std::string message =
      util::error_text("desktop_stream_timeout", std::string(text(Text::stream_timeout, i18n::current_language())));
  set_state_message(desktop, "error", message);
  return std::unexpected(message);
}

std::string keyring_key(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / "sandbox-keyring.key";
  const auto hex = [](std::string_view t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  {
    std::ifstream in(path);
    std::string kept;
    std::getline(in, kept);
    if (hex(kept)) return kept;
  }
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  if (auto written = util::write_atomic_text(path, key); !written) {
    util::logf("DESKTOP", "{}: {}", path.string(), written.error());
    return {};
  }
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  return key;
}

void write_viewer_token(const std::filesystem::path& data_dir, std::string_view token) {
  const std::filesystem::path path = data_dir / "vnc_token";
  auto written = util::write_atomic_text(path, token);
  std::error_code ec;
  if (written) std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                            std::filesystem::perm_options::replace, ec);
  if (!written) util::logf("DESKTOP", "{}: {}", path.string(), written.error());
}

void start_in_background(const DesktopState& desktop) {
  if (auto started = ensure_started(desktop); !started) util::log("DESKTOP", started.error());
}

void stop(const DesktopState& desktop) {
  auto& sh = *desktop.shared;
  // Whoever stops the desktop (the user, a set-up, a resize) takes back the start that opening the
  // view would make after an idle stop; the idle stop marks it again after its own stop.
  sh.pending_start.store(false);
  {
    std::lock_guard lock(sh.session_lock);
    sh.session.reset();  // kills the session shell's process group
  }
  (void)exec(desktop, "pkill -f /usr/lib/chromium/chromium; " + std::string(stop_list()), std::chrono::seconds(10));
  {
    std::unique_lock lock(sh.status_lock);
    sh.status.stream.clear();
    sh.status.encoder.clear();
  }
  set_state(desktop, "stopped", MessageKey::stopped);
}



void start_fresh(const DesktopState& desktop) {
  // The session is gone already: nothing may take the old one for running meanwhile.
  set_state(desktop, "starting", MessageKey::starting);
  DesktopState copy = desktop;
  util::spawn_task("desktop-fresh", [copy](std::stop_token) {
    stop(copy);
    start_in_background(copy);
  });
}

void resize_live(const DesktopState& desktop, std::int32_t w, std::int32_t h) {
  auto& sh = *desktop.shared;
  std::lock_guard lock(sh.resize_lock);
  {
    std::shared_lock size(sh.size_lock);
    if (sh.width != w || sh.height != h) return;
  }
  auto out = exec(desktop,
                  std::string(velk_size_function()) +
                      fmt::format("velk_size {0} {1}\n[ \"$(xdotool getdisplaygeometry 2>/dev/null)\" = \"{0} {1}\" ] && "
                                  "{{ pkill -x x11vnc; echo RESIZED; }}\n",
                                  w, h),
                  std::chrono::seconds(20));
  if (out && out->stdout_text.find("RESIZED") != std::string::npos) {
    util::logf("DESKTOP", "Auflösung live auf {}×{} gesetzt", w, h);
    emit_status_kind(desktop, "status");
    return;
  }
  stop(desktop);
  if (auto started = ensure_started(desktop); !started) {
    util::logf("DESKTOP", "Neustart nach Größenänderung: {}", started.error());
  }
}

void set_viewing(const DesktopState& desktop, bool on) {
  desktop.shared->viewing.store(on);
  desktop.shared->last_use.store(unix_now());
  if (on && desktop.shared->pending_start.exchange(false)) {
    DesktopState copy = desktop;
    util::spawn_task("desktop-start", [copy](std::stop_token) { start_in_background(copy); });
  }
}

}  // namespace velk::desktop
