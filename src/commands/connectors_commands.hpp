#pragma once
// Command body of the mail and calendar connectors' test.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

// connector_test
void register_connectors_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
