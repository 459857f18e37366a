#pragma once
// Command bodies of crash and problem reports and of the About and settings pages' outside views:
// report_error, problem_report_preview, problem_report_send, open_system_settings,
// open_third_party_notices.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

void register_report_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
