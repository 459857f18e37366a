#pragma once
// Command bodies of the sandbox tool sets.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

// get_toolsets, get_tools_status
void register_toolsets_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
