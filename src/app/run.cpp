#include "app/run.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "activity/log.hpp"
#include "bridge/bridge.hpp"
#include "commands/chats_commands.hpp"
#include "commands/code_drafts_commands.hpp"
#include "commands/commands.hpp"
#include "commands/emergency_stop.hpp"
#include "commands/heartbeats_commands.hpp"
#include "core/apply_settings.hpp"
#include "crash/panic.hpp"
#include "desktop/gate.hpp"
#include "core/dispatcher.hpp"
#include "cloud_link/mirror.hpp"
#include "cloud_link/supervise.hpp"
#include "core/new_app_state.hpp"
#include "core/notices.hpp"
#include "mesh/node/leave.hpp"
#include "mutagen/mutagen.hpp"
#include "core/state_commands.hpp"
#include "heartbeats/store.hpp"
#include "events/events.hpp"
#include "events/mirror.hpp"
#include "gui/shell.hpp"
#include "i18n/i18n.hpp"
#include "links/links.hpp"
#include "llm_client/counter_files.hpp"
#include "platform/autostart.hpp"
#include "platform/known_folders.hpp"
#include "projects/commands.hpp"
#include "runtime/runtime.hpp"
#include "settings/hooks.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/service_thread.hpp"
#include "util/tasks.hpp"
#include "vault/vault.hpp"

namespace velk::app {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool autostart_desktop(bool start_in_desktop, bool onboarding_completed, const std::vector<std::string>& arguments) {
  if (!start_in_desktop || !onboarding_completed) return false;
  for (const auto& argument : arguments) {
    if (argument == "--autostart") return true;
  }
  return false;
}

void run_exit_steps(const std::vector<ExitStep>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string outcome = steps[i].run ? steps[i].run() : std::string("nichts zu tun");
    util::logf("APP", "Abschluss {}/{}: {}: {}", i + 1, steps.size(), steps[i].name, outcome);
  }
}

std::expected<void, std::string> apply_start_at_login(bool start_with_computer) {
  if (!start_with_computer) {
    // Switching the setting off must also end start at login, not only stop adding it.
    if (!platform::start_at_login_enabled()) return {};
    return platform::disable_start_at_login();
  }
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program's path is unknown: " + ec.message());
  return platform::enable_start_at_login(program);
}

int run_app(RunContext& context) {
  // First of all: the window's first look at the chats and the activity finds them read.
  commands::start_first_listings();
  // The state is complete before the bridge or any window exists, so the first command finds it.
  std::unique_ptr<core::AppState> state = core::new_app_state();
  settings::AppSettings snapshot = vault::read_settings(state->vault);
  const bool boot_desktop =
      autostart_desktop(snapshot.start_in_desktop, snapshot.onboarding_completed, context.arguments.all);

  // The chat store's folder; a failure shows up at the store's first write.
  std::error_code ec;
  fs::create_directories(util::data_dir() / "chats", ec);

  // Every later save of the settings brings the running program in line with the new record.
  // Start at login follows the setting both ways: switching it off removes the entry.
  core::AppState* shared = state.get();
  settings::set_apply_hook([shared](const settings::AppSettings& before,
                                    const settings::AppSettings& after) -> std::expected<void, std::string> {
    // Start at login first: when it fails the change is refused whole and nothing is stored.
    if (before.start_with_computer != after.start_with_computer) {
      if (auto done = apply_start_at_login(after.start_with_computer); !done) {
        util::log("AUTOSTART", done.error());
        return std::unexpected(done.error());
      }
    }
    core::apply_settings(*shared, after);
    return {};
  });

  // The project commands reach the running state through their hooks: the vault setting, the
  // agent's busy test, and the memory vault that follows the active project (which also rewrites
  // the uninstaller's path file).
  projects::Env& project_env = projects::default_env();
  project_env.vault_setting = [shared] { return vault::read_settings(shared->vault).memory_vault_path; };
  project_env.agent_busy = [shared] { return shared->agent.is_busy(); };
  project_env.drop_heartbeats = [store = shared->heartbeats.store](std::string_view id) {
    if (!store) return;
    if (auto done = store->remove_project(id); !done) util::log("HEARTBEATS", done.error());
  };
  project_env.vault_follows = [shared](const fs::path&) {
    core::check_memory_vault_path(*shared, vault::read_settings(shared->vault));
  };

  state->request_exit = [] { gui::request_quit("uninstaller"); };
  state->quit_anyway = [] { gui::request_quit("window"); };
  state->show_notification = [](const std::string& title, const std::string& body) {
    gui::show_notification(title, body, false);
  };
  core::Dispatcher dispatcher(*state);
  core::register_builtin_commands(dispatcher);
  core::register_state_commands(dispatcher);
  commands::register_all(dispatcher);

  bridge::BridgeOptions options;
  // The desktop's viewer door is held from the start, on 16080 unless another program on this
  // machine has it: the window's frame policy names the port its page is loaded with.
  options.viewer_port = desktop::reserve_viewer_port(state->desktop);
  options.on_quit = [] { gui::request_quit("bridge"); };
  // Whether anyone can answer a question about unsaved drafts: the window, or a page that holds the
  // event stream (known once the bridge exists).
  std::function<bool()> page_connected;
  auto can_answer = [&page_connected] { return gui::has_window() || (page_connected && page_connected()); };
  options.hold_quit = [can_answer] { return commands::hold_quit_for_drafts("bridge", can_answer()); };
  options.facility = [](const std::string& key, const core::Value& args) -> core::Answer {
    auto answer = gui::facility(key, nlohmann::json::parse(args.dump()));
    if (!answer) return std::unexpected(answer.error());
    return core::Value::parse(answer->dump());
  };
  bridge::Bridge bridge(dispatcher, options);
  page_connected = bridge.page_connected();
  if (auto started = bridge.start(); !started) {
    crash::panic("VELK konnte nicht gestartet werden: " + started.error());
  }
  // What the user sees: the window, or without one the page that holds the event stream.
  state->window_shown = [page_connected = bridge.page_connected()] {
    return gui::has_window() ? gui::window_shown() : page_connected();
  };

  // A later start asks this one to show itself; its links wait in the inbox until the page,
  // told so, takes them.
  context.instance.set_on_activate([](const platform::ActivationRequest& request) {
    util::log("APP", describe_activation(request));
    if (request.show) gui::show_main_window();
    if (!request.links.empty()) events::emit("links-pending", nlohmann::json::object());
  });

  gui::ShellOptions shell;
  shell.url = bridge.address();
  shell.ui_theme = snapshot.ui_theme;
  shell.autostart_desktop = boot_desktop;
  shell.headless = context.arguments.headless;
  shell.open_label = std::string(i18n::text("tray_open").value_or("Open VELK"));
  shell.quit_label = std::string(i18n::text("tray_quit").value_or("Quit VELK"));
  shell.quit_signal_fd = context.quit_signal_fd;
  shell.close_to_tray = [shared] { return vault::read_settings(shared->vault).close_to_tray; };
  shell.hold_quit = [can_answer](const std::string& reason) { return commands::hold_quit_for_drafts(reason, can_answer()); };
  const bool start_with_computer = snapshot.start_with_computer;
  shell.on_ready = [shared, &dispatcher, start_with_computer, headless = context.arguments.headless] {
    if (auto done = apply_start_at_login(start_with_computer); !done) util::log("AUTOSTART", done.error());
    shared->agent.set_notifier(gui::agent_notify);
    util::start_service_thread("url scheme", links::register_scheme).detach();
    // The emergency-stop hotkeys run the stop itself, also without a window.
    commands::start_emergency_hotkey(*shared);
    core::start_background_tasks(*shared);
    // The cloud link talks to the window only once it exists.
    core::bind_cloud_notices(*shared);
    shared->cloud->services.show_window = gui::show_main_window;
    cloud_link::start(shared->cloud);
    // What the window is sent also reaches a connected phone.
    events::set_mirror([link = shared->cloud](std::string_view name, const nlohmann::json& payload) {
      cloud_link::forward_app_event(*link, name, payload);
    });
    commands::start_heartbeats(dispatcher);
    util::logf("APP", "läuft (PID {}{})", ::getpid(),
               gui::has_window() ? ", Fenster"
               : headless        ? ", --headless"
                                 : "");
  };

  gui::QuitReason reason = gui::run_shell(shell);
  util::logf("APP", "beendet durch {}", reason.text);

  // Shown at the quit, the window was watched: however the quit came (the tray, a signal, the
  // window), what the log holds until the user's last input was seen, and no later start lists it
  // as "while you were away". Without a native window the page marks what its user watched itself
  // (runs as they end while it shows, all until it is hidden or closed): a page minimised in a
  // browser still holds the event stream, so holding it says nothing of being watched.
  const bool watched = reason.window_shown.value_or(gui::has_window() && state->window_shown && state->window_shown());

  bool tasks_ended = true;
  run_exit_steps({
      {"Aktivitätsprotokoll als gesehen markieren",
       [watched] {
         if (!watched) return std::string("Fenster nicht sichtbar");
         activity::default_log().mark_watched(platform::user_idle_ms());
         return std::string("erledigt");
       }},
      {"Mesh-Rolle beenden",
       [shared] {
         // Buyers hear "bye", receipts go up and reservations are given back; a hanging cloud
         // costs at most the shutdown's limit.
         if (!shared->mesh) return std::string("kein Mesh");
         mesh::shutdown(shared->mesh, shared->mesh->buyer.app());
         return std::string("erledigt");
       }},
      {"Cloud-Verbindung abschließen",
       [shared] {
         events::set_mirror(nullptr);
         cloud_link::exit_handoff(*shared->cloud);
         return std::string("erledigt");
       }},
      {"Sandbox anhalten",
       [] {
         // The live sync's daemon goes first, while its ends are still there; then the runner
         // channel and every process of the sandbox.
         mutagen::shutdown();
         runtime::shutdown();
         return std::string("erledigt");
       }},
      {"Brücke zum Fenster anhalten",
       [&bridge] {
         bridge.stop();
         // Nothing may reach the state through the hooks once it is being taken down.
         settings::set_apply_hook(nullptr);
         projects::default_env().vault_setting = nullptr;
         projects::default_env().agent_busy = nullptr;
         projects::default_env().drop_heartbeats = nullptr;
         projects::default_env().vault_follows = nullptr;
         return std::string("erledigt");
       }},
      {"Hintergrundaufgaben anhalten",
       [&tasks_ended] {
         util::request_stop_all();
         tasks_ended = util::wait_all(3s);
         return std::string(tasks_ended ? "erledigt" : "nach 3 s aufgegeben");
       }},
      {"Grenzzähler und Ausgaben auf die Platte bringen",
       [] {
         llm_client::sync_counter_files();
         return std::string("erledigt");
       }},
  });
  // A task that did not stop may still use the state: it stays alive until the process ends.
  if (!tasks_ended) static_cast<void>(state.release());
  return 0;
}

}  // namespace velk::app
