/*
 * Applies each change to the shared progress record through update_progress, which locks, changes,
 * copies and then announces.
 */
#include "provision/progress.hpp"

namespace velk::provision {

void update_progress(const sandbox::SandboxHandle& sandbox,
                     const std::function<void(sandbox::SandboxProgress&)>& change) {
  // The observer gets a copy after the lock is released, so it may take the same mutex itself, for
  // example to read the progress.
  sandbox::SandboxProgress copy;
  {
    std::lock_guard lock(sandbox.shared->mutex);
    change(sandbox.shared->progress);
    copy = sandbox.shared->progress;
  }
  if (sandbox.shared->observer) sandbox.shared->observer(copy);
}

void set_progress(const sandbox::SandboxHandle& sandbox, sandbox::Phase phase, std::optional<float> fraction) {
  update_progress(sandbox, [&](sandbox::SandboxProgress& p) {
    p.phase = phase;
    if (fraction) p.fraction = fraction;
    p.detail.clear();
  });
}

void end_work(const sandbox::SandboxHandle& sandbox) {
  update_progress(sandbox, [](sandbox::SandboxProgress& p) {
    p.phase = sandbox::Phase::none;
    p.step.clear();
  });
}

}  // namespace velk::provision
