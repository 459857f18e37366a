#pragma once
// Command bodies of the sandbox: get_sandbox_status, update_sandbox_programs, get_sandbox_limits,
// set_sandbox_limits, get_sandbox_usage, set_sandbox_disk, fetch_from_sandbox, upload_to_sandbox,
// upload_to_folder, upload_tar_to_folder, list_sandbox_dir, diagnosis_files, save_diagnosis.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

void register_sandbox_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
