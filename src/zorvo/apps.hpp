#pragma once
// The Zorvo creative apps of the sandbox: their fixed table (name, display name, the built-in
// package, the command-line tool, slash words, file types, request phrases, the guide for models,
// download size and the program set that installs them), in an order that breaks every tie, and
// the launcher that comes with them.
//
// An app's `name` is its program (and the name the agent and the prompts use); `toolset` is the id
// of the sandbox program set that installs it, which is also its package's name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::zorvo {

struct App {
  std::string_view name;     // "pixelzorv"
  std::string_view display;  // "PixelZorv"
  std::string_view version;  // built-in version of its package
  std::string_view sha256;   // built-in SHA-256 of its package (64 lower-case hex digits); empty: none pinned
  std::string_view cli;      // "pixelzorv-cli"
  std::vector<std::string_view> slash_words;
  std::vector<std::string_view> file_types;  // lower case, without the dot
  std::vector<std::string_view> phrases;     // a trailing "$" asks for a word boundary at the end
  std::string_view guide;
  std::uint32_t size_mb = 0;
  std::string_view toolset;  // program-set id and package name ("zorv-photo")
};

inline constexpr std::string_view kLauncher = "zorvo-launcher";

// The 13 apps in table order and, last, the launcher (whose name and toolset are kLauncher).
const std::vector<App>& app_table();
// The 13 apps only.
const std::vector<App>& apps();

// The app whose name, lower-cased display name or CLI name equals the trimmed, lower-cased text;
// never the launcher.
const App* find_app(std::string_view text);
// The app of a program-set id.
const App* app_for_toolset(std::string_view toolset_id);
// The first app (table order) whose file types hold the path's extension.
const App* app_for_file_type(std::string_view path);
// Whether the app's program set is in the installed list.
bool is_installed(const App& app, const std::vector<std::string>& installed);

// The list without any launcher, plus one launcher at the end when an app's set remains.
std::vector<std::string> with_launcher(const std::vector<std::string>& ids);
inline std::vector<std::string> expand_with_launcher(const std::vector<std::string>& ids) { return with_launcher(ids); }

// False with "--list-presets"; else true when the video tool's export or the effects tool's
// render sub-command stands in the same simple command, followed by white space.
bool is_render_command(std::string_view command);

// A package version and digest the build pins (VELK_ZORV_PACKAGES), for a program set's package.
struct PackagePin {
  std::string version;
  std::string sha256;  // 64 lower-case hex digits
  bool operator==(const PackagePin&) const = default;
};
// The pins of a "<package>:<version>:<sha256>, …" text; entries that do not read are left out.
std::vector<std::pair<std::string, PackagePin>> parse_package_pins(std::string_view text);
// The build's pin of `package`, or none.
std::optional<PackagePin> pinned_package(std::string_view package);

// True when version `a` is newer than `b` (util::version_newer: semantic versions, a missing part
// counting as 0).
bool version_newer(std::string_view a, std::string_view b);

}  // namespace velk::zorvo
