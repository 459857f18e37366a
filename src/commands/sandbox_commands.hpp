#pragma once
// Command bodies of the sandbox: get_sandbox_status, update_sandbox_programs, get_sandbox_limits,
// set_sandbox_limits, get_sandbox_usage, set_sandbox_disk, fetch_from_sandbox, upload_to_sandbox,
// upload_to_folder, upload_tar_to_folder, list_sandbox_dir, diagnosis_files, save_diagnosis.
#include <vector>

#include "diagnose/diagnose.hpp"

namespace velk::core {
class Dispatcher;
struct AppState;
}

namespace velk::commands {

void register_sandbox_commands(core::Dispatcher& dispatcher);

// The diagnosis entries of the running program (system.json, settings.json, the log tails and,
// with tasks, the routing judge's log), each through util::redact_user.
std::vector<diagnose::DiagnosisFile> gather_report(core::AppState& state, bool with_tasks);

}  // namespace velk::commands
