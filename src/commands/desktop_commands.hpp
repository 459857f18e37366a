#pragma once
// The window's desktop commands: start, stop, heal, fit, stream fallback, viewing, status, root
// answers and key capture.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

void register_desktop_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
