#pragma once
// The shell scripts the tool-set installer runs as root in the sandbox: the status script, the
// install and remove scripts of one set, the start script of the installed sets and the fixed
// script parts of the catalogue.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "toolsets/catalogue.hpp"

namespace velk::toolsets {

// The apt prelude every apt run of the program shares (one lock, one option set, one list
// refresh at most every 360 minutes). It expects LOG to be set.
std::string_view apt_prelude();

std::string status_script(std::string_view language);
std::string install_script(const Toolset& set, std::string_view language);
std::string remove_script(const Toolset& set, const std::set<std::string>& keep, std::string_view language);
// "( <start script> ) >/dev/null 2>&1" per installed set with a start script, in catalogue order.
std::string start_script(const std::set<std::string>& installed);

// Where a creative app's package comes from.
struct AppPackage {
  std::string version;
  std::string sha256;              // empty: no verified digest, the download is refused
  std::optional<std::string> url;  // from the manifest; none: the release address
};
AppPackage app_package(const zorvo::App& app);
// "<name>-<version>-linux-x86_64.deb"
std::string app_package_file(const zorvo::App& app);
std::string app_package_url(const zorvo::App& app);
// The release packages the sandbox's update service may install without asking: one
// "<sha256>  <package file>" line per creative app (and the launcher) with a recorded digest.
std::string recorded_package_sums();
// Replaces where packages come from (tests); an empty function restores the table and manifest.
void set_app_package_source(std::function<AppPackage(const zorvo::App&)> source);

// The NodeSource repository (release line 24, pinned above the distribution's nodejs).
std::string node_repo_script();

// The confinement wrapper step of a creative app: one line that installs the wrapper only when
// the app's program exists.
std::string confine_wrapper_line(std::string_view app);

// The fixed script parts with their addresses and pinned digests filled in ("@NAME@" marks).
std::string fill_script_marks(std::string_view text);

// The launcher's desktop application id.
inline constexpr std::string_view kLauncherId = "app.zorvo.zorvo-launcher";

}  // namespace velk::toolsets
