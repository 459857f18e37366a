#pragma once
// Command bodies of the sandbox's set-up: provision_sandbox (install or repair, with its progress
// in the status record) and get_network_guard (the guard's state for the window).
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

void register_provision_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
