#include "commands/code_sandbox.hpp"

#include "code/program_sandbox/program_sandbox.hpp"
#include "core/app_state.hpp"

namespace velk::commands {

std::shared_ptr<code::Sandbox> code_sandbox(core::AppState& state) { return code::program_sandbox(state.sandbox); }

}  // namespace velk::commands
