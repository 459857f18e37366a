#pragma once
// How a settings change reaches the rest of the running program. The settings commands and the
// cloud's settings messages call these; the modules that own the work install the hooks at
// start-up. An unset hook does nothing (and the apply step succeeds), so the settings can be
// read and changed before those modules exist.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "settings/app_settings.hpp"

namespace velk::settings {

// Brings the running program in line with a settings change: the interface language, the model
// client's configuration, the start-at-login entry when `start_with_computer` differs, and so
// on. `before` is the record stored so far, `after` the record about to be stored: while the hook
// runs the vault still holds `before`, so the hook takes every value from `after` and must not
// write the vault. An error keeps `before` stored; the hook is then called once more with the
// records swapped when a later step fails, so it must cope with going back.
using ApplyHook = std::function<std::expected<void, std::string>(const AppSettings& before,
                                                                 const AppSettings& after)>;
void set_apply_hook(ApplyHook hook);
// Runs the hook; success when none is installed.
std::expected<void, std::string> apply_settings(const AppSettings& before, const AppSettings& after);

// Starts the refresh of the free providers' model catalogue (not forced) in the background and
// returns at once; its outcome is not reported.
void set_catalogue_refresh_hook(std::function<void()> hook);
void refresh_free_catalogue();

// Hands the stored list of sandbox tool sets to the tool-set installer, which installs and
// removes in the background; returns at once.
void set_toolset_install_hook(std::function<void(std::vector<std::string>)> hook);
void start_toolset_install(std::vector<std::string> tools);

}  // namespace velk::settings
