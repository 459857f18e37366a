#pragma once
// The window's local model commands (status, switch, model choice, delete, setup, server start,
// hardware and recommendations). The download tasks they start live in core/local_model_tasks.

namespace velk::core {
class Dispatcher;
}  // namespace velk::core

namespace velk::commands {

void register_local_model_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
