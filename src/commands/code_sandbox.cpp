#include "commands/code_sandbox.hpp"

#include "core/app_state.hpp"

namespace velk::commands {

std::shared_ptr<code::Sandbox> code_sandbox(core::AppState&) {
  // No sandbox runtime in this build yet: every script answers the "no sandbox" text.
  return code::missing_sandbox();
}

}  // namespace velk::commands
