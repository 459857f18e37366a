#pragma once
// Installs every command body that the domain modules provide into the dispatcher.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

void register_all(core::Dispatcher& dispatcher);

}  // namespace velk::commands
