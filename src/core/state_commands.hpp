#pragma once
// Commands on the application state as a whole (first-start guide, ...).
namespace velk::core {
class Dispatcher;
void register_state_commands(Dispatcher& dispatcher);
}  // namespace velk::core
