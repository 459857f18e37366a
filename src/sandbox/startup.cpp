#include "sandbox/startup.hpp"

#include "runtime/runtime.hpp"
#include "sandbox/detect.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::sandbox {

void start_sandbox_tasks(const SandboxHandle& sandbox, std::string engine_setting, std::function<void()> when_ready) {
  util::spawn_task("sandbox-start", [sandbox, engine_setting, when_ready](std::stop_token stop) {
    if (runtime::local_mode()) {
      auto info = runtime::describe_engine();
      util::logf("SANDBOX", "Engine: {} (lokal)", info.label);
    } else if (!runtime::kind_chosen()) {
      // The word of the choice is the Windows build's ("wsl" for its distribution); the line names
      // what runs here.
      const std::string kind = runtime::select_kind(engine_setting);
      util::logf("SANDBOX", "Engine: {}", kind == "qemu" ? "qemu" : "bubblewrap");
    }
    if (stop.stop_requested()) return;
    if (is_ready(sandbox) && when_ready && !stop.stop_requested()) when_ready();
  });
}

}  // namespace velk::sandbox
