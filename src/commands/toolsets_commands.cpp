/*
 * Answers two commands about toolsets: the catalogue in the language current at the time of the
 * call, and the status list read from the installer kept in the program's state.
 */
#include "commands/toolsets_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/dispatcher.hpp"
#include "toolsets/catalogue.hpp"
#include "toolsets/installer.hpp"

namespace velk::commands {

void register_toolsets_commands(core::Dispatcher& d) {
  d.register_handler("get_toolsets", [](const core::Args&, core::CommandContext&) -> core::Answer {
    return toolsets::toolset_list(toolsets::current_language());
  });
  d.register_handler("get_tools_status", [](const core::Args&, core::CommandContext& ctx) -> core::Answer {
    return toolsets::status_list(*ctx.state.toolsets.installer);
  });
}

}  // namespace velk::commands
