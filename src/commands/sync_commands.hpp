#pragma once
// The file sync in the program: the cloud link's sync service (every root of a sync-now run,
// the chats-only run) and the window's view of the last run per root.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

// Binds the cloud link's `sync_roots` and `sync_chats` services to the sync engine.
void bind_sync_services(core::Dispatcher& dispatcher);
// cloud_sync_state (the last run of every root), cloud_sync_open (opens a synced file, such as a
// conflict copy, with the system's opener).
void register_sync_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
