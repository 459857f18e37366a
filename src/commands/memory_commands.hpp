#pragma once
// Command bodies of the memory tab: the vault overview and its notes, the note search, the upkeep
// (run, status, undo).
namespace velk::core {
class Dispatcher;
struct AppState;
}  // namespace velk::core
namespace velk::maintenance {
struct RunContext;
}

namespace velk::commands {

void register_memory_commands(core::Dispatcher& dispatcher);

// The upkeep run of the application: its status, its model access through the model client.
maintenance::RunContext upkeep_context(core::AppState& state);

}  // namespace velk::commands
