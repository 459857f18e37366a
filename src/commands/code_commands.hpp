#pragma once
// The command bodies of the code sessions (`code_call`) and of the files staged for export
// (`get_staged_files`, `approve_and_export_file`, `reject_staged_file`).
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

void register_code_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
