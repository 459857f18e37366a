#pragma once
// The user's folders and language, as the desktop session describes them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velk::platform {

// Reads one environment variable; tests hand in a table instead of the real environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (unset and empty variables are both nullopt).
EnvLookup process_env();

// The user's profile folder: $HOME, else the password database's home; empty when neither is known.
std::filesystem::path profile_dir(const EnvLookup& env = process_env());

// $XDG_CONFIG_HOME when it is an absolute path, else <profile>/.config.
std::filesystem::path config_home(const EnvLookup& env = process_env());

// $XDG_DATA_HOME when it is an absolute path, else <profile>/.local/share.
std::filesystem::path data_home(const EnvLookup& env = process_env());

// Value of `key` (for example "XDG_DOCUMENTS_DIR") in the text of a user-dirs.dirs file, with
// "$HOME" expanded to `home`. nullopt when the key is absent or its value is not of the form
// "$HOME/…" or "/…" (the only forms that file may use).
std::optional<std::filesystem::path> parse_user_dir(std::string_view file_text, std::string_view key,
                                                    const std::filesystem::path& home);

// The Documents folder: XDG_DOCUMENTS_DIR from <config_home>/user-dirs.dirs, else <profile>/Documents.
// A value that points at the profile itself (the desktop's way to say "none") also falls back.
std::filesystem::path documents_dir(const EnvLookup& env = process_env());

// Milliseconds since the user's last input, from the X server of $DISPLAY (its screen saver
// extension); none without a display that answers.
std::optional<std::uint64_t> user_idle_ms();
// The same in whole seconds.
std::optional<std::uint64_t> user_idle_seconds();

}  // namespace velk::platform
