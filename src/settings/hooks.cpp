/*
 * Keeps one process-wide set of three replaceable callbacks behind a mutex. A setter swaps its
 * callback under the lock; a caller copies the callback out, releases the lock and then runs the
 * copy, so a replaced hook may still be running for a moment.
 */
#include "settings/hooks.hpp"

#include <mutex>

namespace velk::settings {
namespace {

struct Hooks {
  std::mutex mutex;
  ApplyHook apply;
  std::function<void()> refresh;
  std::function<void(std::vector<std::string>)> install;
};

Hooks& hooks() {
  // Constructed on the first call, so it is ready whichever setter runs first.
  static Hooks h;
  return h;
}

// A copy taken under the lock, so a hook runs without it (a hook may replace hooks).
template <class F>
F copy_of(F Hooks::*member) {
  std::lock_guard lock(hooks().mutex);
  return hooks().*member;
}

}  // namespace

void set_apply_hook(ApplyHook hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().apply = std::move(hook);
}

std::expected<void, std::string> apply_settings(const AppSettings& before, const AppSettings& after) {
  auto hook = copy_of(&Hooks::apply);
  // Calling an empty std::function throws std::bad_function_call, so an unset hook ends here as
  // success.
  if (!hook) return {};
  return hook(before, after);
}

void set_catalogue_refresh_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().refresh = std::move(hook);
}

void refresh_free_catalogue() {
  if (auto hook = copy_of(&Hooks::refresh)) hook();
}

void set_toolset_install_hook(std::function<void(std::vector<std::string>)> hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().install = std::move(hook);
}

void start_toolset_install(std::vector<std::string> tools) {
  if (auto hook = copy_of(&Hooks::install)) hook(std::move(tools));
}

}  // namespace velk::settings
