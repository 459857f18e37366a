#include "commands/commands.hpp"

#include "core/dispatcher.hpp"

namespace velk::commands {

void register_all(core::Dispatcher& dispatcher) {
  (void)dispatcher;
}

}  // namespace velk::commands
