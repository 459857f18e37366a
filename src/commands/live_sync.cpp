/*
 * Chooses how a sync-now run carries the sandbox home and gives the cloud link its callbacks for
 * pausing and starting the live session. A run that finds the session live flushes it first and
 * falls back to the engine if that fails. Starting happens on a background task, and the window is
 * told the resulting state.
 */
#include "commands/live_sync.hpp"

#include "cloud_link/link.hpp"
#include "mutagen/mutagen.hpp"
#include "sync/engine.hpp"
#include "sync/programs.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::commands {

using namespace std::chrono_literals;

HomeSync home_sync_choice(bool sync_home, bool sandbox_installed) {
  if (!sync_home) return HomeSync::off;
  // While the session carries the home, the engine would copy it a second time against it.
  if (mutagen::running()) return HomeSync::live;
  return sandbox_installed ? HomeSync::engine : HomeSync::off;
}

bool live_sync_may_start() {
  const auto h = mutagen::hooks();
  return !h.local_mode() && h.vm_active();
}

std::expected<void, std::string> flush_live_sync() {
  // Comes before the flush so that the fresh program list can travel with it.
  sync::list_local_programs();
  auto flushed = mutagen::run({"sync", "flush", std::string(mutagen::kSessionName)}, 600s);
  if (!flushed) {
    // Ends the session's live standing, so the next home_sync_choice no longer picks it.
    mutagen::note_failure(flushed.error());
    util::logf("SYNC", "Mutagen: {}", flushed.error());
    return std::unexpected(flushed.error());
  }
  util::spawn_task("cloud programs", [](std::stop_token) { sync::install_cloud_programs(); });
  return {};
}

HomeSync home_for_run(bool sync_home, bool sandbox_installed) {
  const HomeSync choice = home_sync_choice(sync_home, sandbox_installed);
  // The flush runs only when the choice is live. If it fails, an installed sandbox gives engine,
  // none gives off.
  if (choice != HomeSync::live || flush_live_sync()) return choice;
  return sandbox_installed ? HomeSync::engine : HomeSync::off;
}

namespace {

// The sync panel reloads on it.
void tell_window(const cloud_link::CloudLink& link) {
  const auto status = mutagen::status();
  cloud_link::emit_cloud_event(link, {{"kind", "live_sync"}, {"state", status.state}, {"error", status.error}});
}

}  // namespace

void bind_live_sync(cloud_link::CloudLink& link) {
  cloud_link::Services& s = link.services;
  s.pause_live_sync = [&link]() -> std::expected<void, std::string> {
    // Only a session that runs here is paused; otherwise there is nothing to hold.
    if (!mutagen::running()) return {};
    auto paused = mutagen::pause_home_sync();
    // Sent whether or not the pause worked, so the panel also shows a failure.
    tell_window(link);
    return paused;
  };
  s.start_live_sync = [&link](const cloud_link::Access& access) {
    if (!live_sync_may_start()) return;
    mutagen::Session session;
    session.access = cloud_link::cloud_access(link, access);
    session.epoch = [] { return cloud_link::current_epoch().load(); };
    const auto config = cloud_link::config_copy(link);
    session.account = sync::account_key(cloud_link::cloud_url(config), config.email);
    // The task copies the session but refers to the link, which must outlive it.
    util::spawn_task("live sync", [&link, session](std::stop_token) {
      mutagen::start_live_sync(session);
      tell_window(link);
    });
  };
}

}  // namespace velk::commands
