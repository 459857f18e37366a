#pragma once
// Test code only: the code agent's tests against a real sandbox instance of their own.
#include <memory>
#include <optional>
#include <string>

#include "code/exec/test_support.hpp"
#include "code/mod/sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox/files.hpp"
#include "sandbox/state.hpp"
#include "sandbox_channel/test_sandbox.hpp"

namespace velk::code::agent::testing {


// A sandbox instance for the test's lifetime; none where bubblewrap is missing.
struct SandboxBox {
  std::optional<sandbox_channel::testing::TestSandbox> box;
  std::shared_ptr<Sandbox> sandbox;
  bool start() {
    if (!runtime::sandbox_installed()) return false;
    box.emplace();
    sandbox = program_sandbox(sandbox::new_sandbox_handle());
    return true;
  }
};

}  // namespace velk::code::agent::testing
