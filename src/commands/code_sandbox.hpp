#pragma once
// The sandbox the code operations run their scripts in: the one place where the code sessions meet
// the sandbox subsystem.
#include <memory>

#include "code/mod/sandbox.hpp"

namespace velk::core {
struct AppState;
}

namespace velk::commands {

std::shared_ptr<code::Sandbox> code_sandbox(core::AppState& state);

}  // namespace velk::commands
