#pragma once
// Command bodies of the program's self-update: check_for_update, install_update, skip_update.
#include "core/dispatcher.hpp"

namespace velk::commands {

void register_update_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
