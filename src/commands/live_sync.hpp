#pragma once
// The live sync of the sandbox home in the program: when the cloud link may start it, how a
// sync-now run treats the home while it runs, and the cloud link's pause and start services.
#include <expected>
#include <string>

namespace velk::cloud_link {
class CloudLink;
struct Services;
}  // namespace velk::cloud_link

namespace velk::commands {

// How a sync-now run carries the sandbox home: not at all (home sync off or no sandbox), through
// the sync engine's "home" root, or by flushing the live session.
enum class HomeSync { off, engine, live };
HomeSync home_sync_choice(bool sync_home, bool sandbox_installed);

// The live sync may start only where the sandbox runs as the VM and not in local mode.
bool live_sync_may_start();

// The live sync's part of a sync-now run: the program list of this device, then the session's
// flush; a failed flush stops counting the session as live. The other device's programs are
// installed in the background after a flush that worked.
std::expected<void, std::string> flush_live_sync();

// How a sync-now run carries the home, decided before its roots: while the live session carries
// it, the session is flushed first, and a flush that fails hands the home to the engine in this
// same run.
HomeSync home_for_run(bool sync_home, bool sandbox_installed);

// Binds the cloud link's `pause_live_sync` and `start_live_sync` services.
void bind_live_sync(cloud_link::CloudLink& link);

}  // namespace velk::commands
