/*
 * Decides when the desktop and its sandbox may rest, and when the host must stay awake for running
 * work. Two detached service threads do this. One calls keep_awake_pass periodically, which first
 * stops an unused desktop and then, once it is stopped and nothing works, closes the command
 * channel or powers off the VM. The other holds or releases a power-management inhibitor,
 * depending on the job count and the battery. The first reaches the outside through the AwakeDeps
 * callbacks and shares its state through desktop.shared; the second keeps its state in one Worker.
 */
#include "desktop/keep_awake.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <thread>

#ifdef VELK_HAVE_GIO
#include <gio/gio.h>
#endif

#include "desktop/session.hpp"
#include "desktop/status.hpp"
#include "runtime/busy_processes.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/log.hpp"
#include "util/service_thread.hpp"
#include "util/session_bus.hpp"
#include "util/tasks.hpp"

namespace velk::desktop {

AwakeDeps default_awake_deps(const DesktopState& desktop) {
  AwakeDeps d;
  d.shutting_down = system_shutting_down;
  d.container = [] { return runtime::active_kind() == runtime::Kind::local; };
  d.vm = [] { return runtime::active_kind() == runtime::Kind::vm; };
  d.drop_channel = [] { sandbox_channel::reset(); };
  d.channel_open = [] { return sandbox_channel::channel_alive(); };
  d.last_command = [] { return sandbox_channel::last_activity(); };
  d.set_last_command = [](std::int64_t) {};
  d.process_check = []() -> std::optional<std::string> {
    // The trailing echo shows that the command ran to its end, so an empty process list differs
    // from a failed look.
    auto out = sandbox_channel::run("root", "ps -o comm= -u 31337 2>/dev/null; echo PS_OK", std::chrono::seconds(20));
    if (!out) return std::nullopt;
    return out->stdout_text;
  };
  d.close_channel = [] { return sandbox_channel::try_drop(); };
  DesktopState copy = desktop;
  d.start_desktop = [copy] { util::spawn_task("desktop-start", [copy](std::stop_token) { start_in_background(copy); }); };
  d.stop_desktop = [copy] { stop(copy); };
  return d;
}

// Asks logind for PreparingForShutdown. No bus, a failed call or a value that is not a boolean
// counts as not shutting down.
bool system_shutting_down() {
#ifdef VELK_HAVE_GIO
  // Asked every pass, so the connection is kept; a machine without a system bus is never asked
  // again (connecting would only fail the same way each time).
  static std::mutex mutex;
  static GDBusConnection* bus = nullptr;
  static bool absent = false;
  std::lock_guard lock(mutex);
  if (absent) return false;
  if (!bus) {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if ((!address || !*address) && ::access("/run/dbus/system_bus_socket", F_OK) != 0) {
      absent = true;
      return false;
    }
    GError* err = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (err) g_error_free(err);
    if (!bus) {
      absent = true;
      return false;
    }
  }
  // A failed or timed-out call (2 s) is not remembered, unlike a missing bus: the next pass asks
  // again.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.login1.Manager", "PreparingForShutdown"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  if (!r) return false;
  GVariant* value = nullptr;
  g_variant_get(r, "(v)", &value);
  const bool down = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(r);
  return down;
#else
  return false;
#endif
}

// One pass, in two stages: the desktop's idle stop, then the sandbox's rest. Each check that
// cannot be answered ends the pass with the sandbox left running.
void keep_awake_pass(const DesktopState& desktop, const AwakeDeps& deps) {
  // While the computer goes down nothing is started, stopped or put to rest.
  if (deps.shutting_down && deps.shutting_down()) return;
  auto& sh = *desktop.shared;
  const std::int64_t now = deps.now();
  const bool work = deps.agent_busy() || deps.sandbox_working();
  if (deps.window_shown() && sh.viewing.load()) {
    // The exchange consumes the flag, so a desktop stopped for idleness is started once when
    // someone looks again, not on each pass.
    if (sh.pending_start.exchange(false)) {
      deps.start_desktop();
    } else {
      sh.last_use.store(now);
    }
  } else if (work || sh.remote_viewers.load() != 0) {
    sh.last_use.store(now);
  } else {
    const std::int64_t last = sh.last_use.load();
    // A last use in the future, as after the clock was set back, counts as no idle time. With last
    // 3800 and now 5000, idle is 1200 and the stop is due.
    const std::int64_t idle = last > now ? 0 : now - last;
    // The lock is tried last, so it is taken only when the stop really follows. If another holder
    // has it, a later pass tries again.
    if (idle >= 1200 && status(desktop).state == "running" && sh.stream_lock.try_lock()) {
      util::log("DESKTOP", "20 min unbenutzt: gestoppt");
      deps.stop_desktop();
      {
        std::lock_guard lock(sh.watcher_lock);
        sh.watcher.reset();
      }
      sh.pending_start.store(true);
      sh.stream_lock.unlock();
    }
  }
  // The sandbox rests only while its desktop is stopped and nothing works in it.
  if (work) return;
  // Read afresh, so a desktop stopped just above can let the sandbox rest in this same pass.
  const std::string state = status(desktop).state;
  if (state != "stopped" && state != "error") return;
  if (deps.container()) return;
  const bool vm = deps.vm && deps.vm();
  if (vm) {
    if (!deps.vm_running || !deps.vm_running()) return;
  } else if (!deps.channel_open || !deps.channel_open()) {
    return;
  }
  std::int64_t last_cmd = deps.last_command();
  // Zero means no command time is known: the idle time is to count from now, not from the epoch.
  // The default setter does nothing, so the pass then ends here until last_command reports a time.
  if (last_cmd == 0) {
    deps.set_last_command(now);
    return;
  }
  if (now - last_cmd < 600) return;
  auto out = deps.process_check();
  // Without the marker the process list may be incomplete, so it is not taken as proof of an idle
  // sandbox.
  if (!out || out->find("PS_OK") == std::string::npos) return;
  std::string rest = *out;
  // The marker goes before the names are read, or it could pass for a process itself.
  rest.erase(rest.find("PS_OK"), 5);
  auto names = runtime::busy_process_names(rest);
  if (!names.empty()) {
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    util::logf("SANDBOX", "Bleibt wach, es läuft noch: {}", joined);
    return;
  }
  if (vm) {
    util::log("SANDBOX", "10 min unbenutzt: VM fährt herunter");
    if (deps.power_off_vm) deps.power_off_vm();
    if (deps.drop_channel) deps.drop_channel();
    return;
  }
  if (deps.close_channel()) util::log("SANDBOX", "10 min unbenutzt: Befehlsleitung geschlossen, die Sandbox darf ruhen");
}

void start_keep_awake(const DesktopState& desktop, AwakeDeps deps) {
  DesktopState copy = desktop;
  util::start_service_thread("keep awake", [copy, deps] {
    for (;;) {
      std::this_thread::sleep_for(deps.period);
      keep_awake_pass(copy, deps);
    }
  }).detach();
}

// ---- the host's keep-awake worker -----------------------------------------------------------------

PowerState read_power(const std::string& root) {
  // A missing directory leaves the loop empty and the defaults in place; a missing file reads as
  // an empty string.
  PowerState p;
  std::error_code ec;
  bool mains_seen = false, mains_online = false;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    auto read = [&](const char* name) {
      std::ifstream in(entry.path() / name);
      std::string v;
      std::getline(in, v);
      return v;
    };
    const std::string type = read("type");
    if (type == "Mains") {
      mains_seen = true;
      if (read("online") == "1") mains_online = true;
    } else if (type == "Battery") {
      // stoi throws on an empty or non-numeric capacity; charge then keeps its earlier value.
      try {
        p.charge = std::stoi(read("capacity"));
      } catch (...) {
      }
      if (read("status") == "Discharging") p.on_battery = true;
    }
  }
  // A mains supply overrules the battery's status: with one adapter online, a battery that reports
  // "Discharging" does not count as running on battery.
  if (mains_seen) p.on_battery = !mains_online;
  return p;
}

// On battery, 19 percent refuses and 20 allows; an unknown charge allows too.
bool may_keep_awake(const PowerState& power) { return !(power.on_battery && power.charge && *power.charge < 20); }

// Both callbacks share one Held, so release can hand back the cookie that hold received. A
// repeated hold returns true without asking for a second cookie.
Inhibitor session_bus_inhibitor() {
#ifdef VELK_HAVE_GIO
  struct Held {
    std::mutex mutex;
    GDBusConnection* bus = nullptr;
    guint32 cookie = 0;
    bool held = false;
    bool warned = false;
  };
  auto held = std::make_shared<Held>();
  Inhibitor in;
  in.hold = [held] {
    std::lock_guard lock(held->mutex);
    if (held->held) return true;
    if (!util::session_bus_exists()) return false;
    GError* err = nullptr;
    if (!held->bus) held->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!held->bus) {
      if (err) g_error_free(err);
      return false;
    }
    GVariant* r = g_dbus_connection_call_sync(
        held->bus, "org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
        "org.freedesktop.PowerManagement.Inhibit", "Inhibit", g_variant_new("(ss)", "VELK", "Agents are working"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      if (!held->warned) util::logf("DESKTOP", "Wachhalten ohne Sitzungsbus-Dienst: {}", err ? err->message : "?");
      held->warned = true;
      if (err) g_error_free(err);
      return false;
    }
    g_variant_get(r, "(u)", &held->cookie);
    g_variant_unref(r);
    held->held = true;
    return true;
  };
  in.release = [held] {
    std::lock_guard lock(held->mutex);
    if (!held->held || !held->bus) return;
    GVariant* r = g_dbus_connection_call_sync(held->bus, "org.freedesktop.PowerManagement",
                                              "/org/freedesktop/PowerManagement/Inhibit",
                                              "org.freedesktop.PowerManagement.Inhibit", "UnInhibit",
                                              g_variant_new("(u)", held->cookie), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    held->held = false;
  };
  return in;
#else
  return Inhibitor{[] { return false; }, [] {}};
#endif
}

namespace {
struct Worker {
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;
  bool started = false;
  bool held = false;
  WorkerDeps deps;
};
// Never deleted, because the detached thread may still use it while the program's statics are
// destroyed.
Worker& worker() {
  static Worker* w = new Worker();
  return *w;
}
}  // namespace

void set_keep_awake_worker_deps(WorkerDeps deps) {
  std::lock_guard lock(worker().mutex);
  worker().deps = std::move(deps);
}

// Tells whether the worker wants the host awake; it is also true when the bus refused the hold.
bool keep_awake_held() {
  std::lock_guard lock(worker().mutex);
  return worker().held;
}

void wake_keep_awake_worker() {
  Worker& w = worker();
  std::lock_guard lock(w.mutex);
  w.woken = true;
  if (!w.started) {
    w.started = true;
    // Filled in only at the first wake, so deps set after that must bring their own inhibitor.
    if (!w.deps.inhibitor.hold) w.deps.inhibitor = session_bus_inhibitor();
    util::start_service_thread("awake worker", [] {
      Worker& w = worker();
      std::unique_lock lock(w.mutex);
      for (;;) {
        // The callbacks run on a copy without the mutex, so slow bus calls do not block the other
        // functions here.
        WorkerDeps d = w.deps;
        lock.unlock();
        const bool want = d.enabled && d.jobs && d.enabled() && d.jobs() > 0 && may_keep_awake(d.power());
        bool held_now;
        {
          std::lock_guard g(w.mutex);
          held_now = w.held;
        }
        if (want && !held_now) {
          // Without a session bus the counter alone is kept: nothing more can be asked for here.
          d.inhibitor.hold();
          held_now = true;
        } else if (!want && held_now) {
          d.inhibitor.release();
          held_now = false;
        }
        lock.lock();
        w.held = held_now;
        // A wake that came while the callbacks ran has set woken, so this returns at once. The 60
        // s limit notices changes in power or jobs that nobody announced.
        w.wake.wait_for(lock, std::chrono::seconds(60), [&w] { return w.woken; });
        w.woken = false;
      }
    }).detach();
  }
  w.wake.notify_all();
}

}  // namespace velk::desktop
