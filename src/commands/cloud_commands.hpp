#pragma once
// The window's cloud commands, and the services the cloud link needs of the running program (the
// chat agent, the code agent, the desktop, settings and skills), bound through the program's own
// commands so that a remote request takes the same path as the window's.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

void register_cloud_commands(core::Dispatcher& dispatcher);

// Binds the link's services to `dispatcher`'s commands (call once, before the link starts).
void bind_cloud_services(core::Dispatcher& dispatcher);

}  // namespace velk::commands
