#include "sandbox/startup.hpp"

#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::sandbox {

void start_sandbox_tasks(const SandboxHandle& sandbox, std::string engine_setting) {
  util::spawn_task("sandbox-start", [sandbox, engine_setting](std::stop_token) {
    (void)sandbox;
    if (runtime::local_mode()) {
      auto info = runtime::describe_engine();
      util::logf("SANDBOX", "Engine: {} (lokal)", info.label);
    } else if (!runtime::kind_chosen()) {
      util::logf("SANDBOX", "Engine: {}", runtime::select_kind(engine_setting));
    }
  });
}

}  // namespace velk::sandbox
