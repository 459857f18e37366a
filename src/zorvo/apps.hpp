#pragma once
// The Zorvo creative apps of the sandbox: their table (role, name, command-line tool, file types,
// the package's built-in version and digest), the working guide the agent reads, and the rule that
// ties the launcher to the apps.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::zorvo {

struct App {
  std::string_view name;      // also the tool-set id and the Debian package name
  std::string_view role;      // "photo editor", ...
  std::string_view title;     // "Zorvo Photo"
  std::string_view command;   // the command-line tool
  std::string_view help;      // how to look up its commands and parameters
  std::vector<std::string_view> file_types;  // lower-case extensions without the dot
  std::string_view version;   // built-in version of its package
  std::string_view sha256;    // built-in SHA-256 of its package (64 lower-case hex digits); empty: none pinned
};

inline constexpr std::string_view kLauncher = "zorvo-launcher";

// The 13 apps and, last, the launcher.
const std::vector<App>& app_table();
// One of the 13 apps by its name, title or role (case-insensitive, trimmed); never the launcher.
const App* is_app_name(std::string_view name);
// The app that opens a file of this type, by its extension.
const App* app_for_file_type(std::string_view path);
// The app's working guide: its help, the rules of working on the user's files, and the note.
std::string app_guide(const App& app, std::string_view note);
// The selection without any launcher, plus the launcher once at the end when an app remains.
std::vector<std::string> expand_with_launcher(const std::vector<std::string>& ids);
// True for a command of the video editor's tool with an export word or of the effects tool with a
// render word (never with "--list-presets"): such commands wait for a slot of the render queue.
bool is_render_command(std::string_view command);

// True when the dotted version `a` is newer than `b`, compared number by number ("1.10" > "1.9";
// a missing part counts as 0; a part that is no number compares as 0).
bool version_newer(std::string_view a, std::string_view b);

// A newer package than the built-in one, from the verified creative-app manifest.
struct ManifestPackage {
  std::string name, version, sha256;
  std::optional<std::string> url;
};
// The verified manifest's packages; none until the manifest is fetched and verified (the cloud
// link owns that), so the built-in versions apply.
std::optional<std::vector<ManifestPackage>> load_manifest();

}  // namespace velk::zorvo
