/*
 * Prepares what the updater needs from the program and starts the background check for a new
 * version. update_environment gathers addresses, paths, the key and callbacks; start_update_check
 * uses it, tidies the program's folder and then hands copies to a task. Neither the callbacks nor
 * the task refer to the state itself.
 */
#include "core/update_wiring.hpp"

#include <signal.h>
#include <unistd.h>

#include "desktop/session.hpp"
#include "events/events.hpp"
#include "json/json.hpp"
#include "net/endpoints.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "util/build_values.hpp"
#include "util/paths.hpp"
#include "util/tasks.hpp"
#include "util/version.hpp"
#include "vault/vault.hpp"

// The key this build trusts (update_key.cpp); a program may link its own definition instead.
extern "C" const char velk_update_public_key[];

namespace velk::core {
namespace {

constexpr std::chrono::seconds kStartupDelay{8};

std::filesystem::path own_program() {
  std::error_code ec;
  // The link names the running program's file. On failure the path is empty, which
  // start_update_check notices by its empty parent folder.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace

updater::Environment update_environment(AppState& state) {
  updater::Environment env;
  env.manifest_url = net::endpoints::base("updates") + "/latest.json";
  env.public_key = util::trusted_value("VELK_UPDATE_PUBLIC_KEY", velk_update_public_key);
  env.current_version = std::string(util::version());
  env.emit = [](const updater::UpdateStatus& s) { events::emit("update-event", json::to_free(updater::status_to_json(s))); };
  AgentShared agent = state.agent;
  env.agent_busy = [agent] { return agent.is_busy(); };
  DesktopManager desktop = state.desktop;
  env.stop_desktop = [desktop] { desktop::stop(desktop); };
  env.downloads_dir = util::data_dir() / "updates";
  env.program_file = own_program();
  // The program ends through its quit signal, so every exit step runs; the entry then starts the
  // new version in this process.
  env.restart = [](const updater::RestartPlan& plan) -> std::expected<void, std::string> {
    // The plan is stored before the signal, since the exit may begin at once. If the signal fails,
    // it is taken back so that a later ordinary exit does not find it.
    updater::set_pending_restart(plan);
    if (::kill(::getpid(), SIGTERM) != 0) {
      (void)updater::take_pending_restart();
      return std::unexpected(std::string("the program could not end itself"));
    }
    return {};
  };
  return env;
}

void start_update_check(AppState& state) {
  updater::UpdateManager manager = state.updates;
  updater::Environment env = update_environment(state);
  vault::Vault vault = state.vault;
  std::error_code ec;
  const std::filesystem::path folder = env.program_file.parent_path();
  // Only a folder with the package mark is cleaned, before the task starts. With `ec` a failed
  // lookup counts as no mark and does not throw.
  if (!folder.empty() && std::filesystem::exists(folder / updater::kPackageMark, ec)) updater::clean_leftovers(folder);
  util::spawn_task("update check", [manager, env, vault](std::stop_token stop) {
    // The switch is passed as a function, so it is read when the check asks for it, not when the
    // task is created.
    updater::startup_check(manager, env, [vault] { return vault::read_settings(vault).auto_update_check; },
                           kStartupDelay, stop);
  });
}

}  // namespace velk::core
