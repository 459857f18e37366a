/*
 * Builds, as plain text, the root shell scripts that install, probe, start and remove tool sets,
 * and resolves which version, digest and address an app's package has. A marker file in
 * /var/lib/velk/tools ties the scripts together: installing writes it as the last step, the status
 * script requires it next to the packages, and removing deletes it. The file name, address and
 * digest of an app's package each come from a fresh app_package lookup, which a process-wide
 * override behind a mutex can replace.
 */
#include "toolsets/scripts.hpp"

#include <fmt/format.h>

#include <mutex>

#include "helpers/text.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "util/ascii.hpp"
#include "vault/vault.hpp"
#include "zorvo/manifest.hpp"

namespace velk::toolsets {
namespace {

// Expects $LOG to be set by the script it is pasted into. The lists are refreshed when the stamp
// is absent or older than 360 minutes, and the stamp is touched after a successful update, so a
// failed one is tried again next time. With -o, flock keeps its lock descriptor from apt-get, so a
// daemon that a package starts cannot hold the lock on.
constexpr std::string_view kPrelude =
    "export DEBIAN_FRONTEND=noninteractive\n"
    "mkdir -p /var/lib/velk; AG='flock -o -w 1800 /var/lib/velk/apt.lock apt-get'\n"
    "APT_OPTS='-y -q --no-install-recommends -o Dpkg::Options::=--force-confold -o DPkg::Lock::Timeout=600 -o "
    "Acquire::Retries=3'\n"
    "STAMP=/var/lib/apt/velk-lists-stamp\n"
    "if [ -z \"$(find $STAMP -mmin -360 2>/dev/null)\" ]; then\n"
    "$AG update -q -o DPkg::Lock::Timeout=600 >>$LOG 2>&1 || { tail -n 15 $LOG >&2; exit 100; }\n"
    "touch $STAMP\n"
    "fi\n";

// WP-CLI: a pinned release whose SHA-512 the program carries (never one read from the download's
// own host).
constexpr std::string_view kWpCliVersion = "2.12.0";
constexpr std::string_view kWpCliSha512 =
    "be928f6b8ca1e8dfb9d2f4b75a13aa4aee0896f8a9a0a1c45cd5d2c98605e6172e6d014dda2e27f88c98befc16c040cbb2bd1bfa121510ea5"
    "cdf5f6a30fe8832";

// The SHA-256 digests of Python 3.12.10's amd64 installer packages are not pinned in this build;
// with these all-zero values the install refuses the downloads ("checksum mismatch").
constexpr std::string_view kUnpinned = "0000000000000000000000000000000000000000000000000000000000000000";

// The fingerprint of NodeSource's repository signing key.
constexpr std::string_view kNodesourceFingerprint = "6F71F525282841EEDAF851B42F59B5F99B1BE0B4";

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}
// Read and replace it with source_mutex() held. An empty function means no override.
std::function<AppPackage(const zorvo::App&)>& source_override() {
  static std::function<AppPackage(const zorvo::App&)> f;
  return f;
}

std::string single_quoted(std::string_view s) { return helpers::shell_quote(s); }

// Quotes each name by itself, so the shell sees separate words; an empty list gives an empty
// string.
std::string joined_quoted(const std::vector<std::string>& packages) {
  std::string out;
  for (const auto& p : packages) {
    if (!out.empty()) out += ' ';
    out += single_quoted(p);
  }
  return out;
}

// The absolute path matters to apt-get install, which takes an argument with a slash as a local
// file, not as a package name.
std::string package_path(const zorvo::App& app) { return "/var/cache/velk/zorv/" + app_package_file(app); }

// Runs inside the "( set -e" part of install_script: a failed curl or an exit 1 ends that
// subshell, and the status test after it calls fail.
std::string download_step(const zorvo::App& app) {
  const AppPackage pkg = app_package(app);
  const std::string path = package_path(app);
  // Without a digest the step becomes a script that fails, so no unchecked package is installed.
  if (pkg.sha256.empty())
    return fmt::format("echo '{}: no verified package digest (the creative-app manifest is missing)'; exit 1\n",
                       app.toolset);
  return fmt::format(
      "mkdir -p /var/cache/velk/zorv\n"
      "curl -fsSL --retry 3 -o {0} {1}\n"
      "echo '{2}  {0}' | sha256sum -c - >/dev/null || {{ rm -f {0}; echo '{3}: checksum mismatch'; exit 1; }}\n",
      path, single_quoted(app_package_url(app)), pkg.sha256, app.toolset);
}

}  // namespace

std::string fill_script_marks(std::string_view text) {
  std::string s(text);
  // The version goes in twice, as the release tag and in the file name:
  // v2.12.0/wp-cli-2.12.0.phar.
  s = util::replace_all(s, "@WP_CLI_URL@",
              fmt::format("{}/v{}/wp-cli-{}.phar", net::endpoints::base("wp_cli_releases"), kWpCliVersion, kWpCliVersion));
  s = util::replace_all(s, "@WP_CLI_SHA512@", kWpCliSha512);
  s = util::replace_all(s, "@PYTHON_HOST@", net::endpoints::base("python_downloads"));
  for (auto mark : {"@SHA_CORE@", "@SHA_EXE@", "@SHA_LIB@", "@SHA_TCLTK@"}) s = util::replace_all(s, mark, kUnpinned);
  return s;
}

std::string_view apt_prelude() { return kPrelude; }

std::string status_script(std::string_view language) {
  // Matches the status text because dpkg-query also succeeds for a package that was removed but
  // left its configuration files.
  std::string s = "ok() { dpkg-query -W -f='${Status}\\n' \"$1\" 2>/dev/null | grep -q 'install ok installed'; }\n";
  for (const auto& set : catalogue()) {
    // Builds one && chain for each set, so INSTALLED is printed when the marker and all its
    // packages are there. An install that stopped halfway has no marker and is not reported.
    s += fmt::format("[ -f /var/lib/velk/tools/{} ]", set.id);
    for (const auto& p : packages_for(set, language)) s += " && ok " + single_quoted(p);
    s += fmt::format(" && echo INSTALLED {}\n", set.id);
  }
  // The closing true gives exit status 0 even when the last test fails.
  s += "[ -f /var/lib/velk/image-tools ] && sed 's/^/IMAGE /' /var/lib/velk/image-tools\ntrue\n";
  return s;
}

std::string install_script(const Toolset& set, std::string_view language) {
  std::vector<std::string> packages = packages_for(set, language);
  std::string package_list;
  for (const auto& p : packages) {
    if (!package_list.empty()) package_list += ' ';
    // The app's own package is installed from the downloaded file; its other packages go by name.
    package_list += set.app != nullptr && p == set.id ? package_path(*set.app) : single_quoted(p);
  }
  // The parts sit between "( set -e" and ")" lines; their own last line end is dropped. The exit
  // status is tested on a line of its own: a subshell inside "|| fail" would run with -e ignored
  // and go on after a failing command.
  auto part = [](std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  std::string pre = part(set.app != nullptr ? download_step(*set.app) : set.pre_install());
  std::string finish =
      set.app != nullptr ? fmt::format("rm -f {}\n{}", package_path(*set.app), confine_wrapper_line(set.id)) : "";
  // The order of redirections counts: 3>&1 comes first, so apt's status lines go to the script's
  // stdout for the caller to read, while the later ones send ordinary output to the log. The
  // marker comes last, after every step that can call fail.
  return fmt::format(
      "LOG=/var/log/velk-tools.log\n"
      "echo \"=== install {0} $(date -u +%FT%TZ)\" >>$LOG\n"
      "fail() {{ echo \"--- $LOG ---\" >&2; tail -n 25 $LOG >&2; exit 1; }}\n"
      "( set -e\n{1}\n) >>$LOG 2>&1\n[ $? -eq 0 ] || fail\n"
      "{2}$AG install $APT_OPTS -o APT::Status-Fd=3 {3} 3>&1 >>$LOG 2>&1 || fail\n"
      "( set -e\n{4}\n) >>$LOG 2>&1\n[ $? -eq 0 ] || fail\n"
      "{5}apt-get clean >/dev/null 2>&1\n"
      "mkdir -p /var/lib/velk/tools && date -u +%FT%TZ > /var/lib/velk/tools/{0}\n",
      set.id, pre, kPrelude, package_list, part(std::string(set.post_install)), finish);
}

// Purges the set's packages except those in keep: with packages a and b and b in keep, just a
// goes.
std::string remove_script(const Toolset& set, const std::set<std::string>& keep, std::string_view language) {
  std::vector<std::string> purge;
  for (auto& p : packages_for(set, language))
    if (!keep.contains(p)) purge.push_back(std::move(p));
  std::string purge_part;
  if (!purge.empty()) {
    // Narrows the list to installed packages first, since apt-get fails as a whole on a name it
    // cannot locate. $INSTALLED stays unquoted so that it splits into words.
    purge_part = fmt::format(
        "INSTALLED=$(for p in {}; do dpkg-query -W -f='${{Status}}\\n' \"$p\" 2>/dev/null | grep -q 'install ok "
        "installed' && echo \"$p\"; done)\n"
        "[ -n \"$INSTALLED\" ] && {{ $AG remove --purge $APT_OPTS $INSTALLED >>$LOG 2>&1 || {{ tail -n 25 $LOG >&2; "
        "exit 1; }}; }}\n"
        "$AG autoremove --purge $APT_OPTS >>$LOG 2>&1\n",
        joined_quoted(purge));
  }
  // The fallback newline keeps back() valid on an empty text, and the line end keeps the next
  // export on its own line.
  std::string remove_part = set.remove.empty() ? std::string("\n") : std::string(set.remove);
  if (remove_part.back() != '\n') remove_part += '\n';
  // The set's own removal lines run while its packages are still installed. They can use $LOG, but
  // AG and APT_OPTS are set after them. A failed purge exits before the marker is deleted.
  return fmt::format(
      "LOG=/var/log/velk-tools.log\n"
      "echo \"=== remove {0} $(date -u +%FT%TZ)\" >>$LOG\n"
      "{1}"
      "export DEBIAN_FRONTEND=noninteractive\n"
      "APT_OPTS='-y -q -o DPkg::Lock::Timeout=600'\n"
      "mkdir -p /var/lib/velk; AG='flock -o -w 1800 /var/lib/velk/apt.lock apt-get'\n"
      "{2}apt-get clean >/dev/null 2>&1\n"
      "rm -f /var/lib/velk/tools/{0}\n",
      set.id, remove_part, purge_part);
}

std::string start_script(const std::set<std::string>& installed) {
  std::string s;
  for (const auto& set : catalogue()) {
    if (set.start.empty() || !installed.contains(std::string(set.id))) continue;
    std::string body(set.start);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    // A subshell for each set keeps an exit or cd in one from affecting the next. The closing
    // bracket shares the body's last line, so a body must not end in a comment.
    s += fmt::format("( {} ) >/dev/null 2>&1\n", body);
  }
  return s;
}

// The override wins outright; otherwise a pin replaces the built-in table entry, and a manifest
// entry replaces that if its version is newer. Version and digest are taken together from one
// source.
AppPackage app_package(const zorvo::App& app) {
  {
    std::lock_guard lock(source_mutex());
    // Called with the mutex held, so the override must not call app_package or
    // set_app_package_source: the mutex is not recursive and would deadlock.
    if (source_override()) return source_override()(app);
  }
  AppPackage pkg{std::string(app.version), std::string(app.sha256), std::nullopt};
  if (auto pin = zorvo::pinned_package(app.toolset)) pkg = AppPackage{pin->version, pin->sha256, std::nullopt};
  if (auto manifest = zorvo::load_manifest()) {
    for (const auto& m : manifest->apps) {
      if (m.package == app.toolset && zorvo::version_newer(m.version, pkg.version)) {
        pkg = AppPackage{m.version, m.sha256, m.url};
        break;
      }
    }
  }
  return pkg;
}

// Passing an empty function brings back the normal lookup.
void set_app_package_source(std::function<AppPackage(const zorvo::App&)> source) {
  std::lock_guard lock(source_mutex());
  source_override() = std::move(source);
}

std::string app_package_file(const zorvo::App& app) {
  return fmt::format("{}-{}-linux-x86_64.deb", app.toolset, app_package(app).version);
}

// Lines have the form sha256sum -c reads; apps without a digest are left out.
std::string recorded_package_sums() {
  std::string out;
  for (const auto& app : zorvo::app_table()) {
    const AppPackage pkg = app_package(app);
    if (pkg.sha256.empty()) continue;
    out += fmt::format("{}  {}\n", pkg.sha256, app_package_file(app));
  }
  return out;
}

std::string app_package_url(const zorvo::App& app) {
  AppPackage pkg = app_package(app);
  if (pkg.url) return *pkg.url;
  // The launcher's repository is not named like its package:
  // zorv-launcher/releases/download/v1.2.3/zorvo-launcher-1.2.3-linux-x86_64.deb.
  std::string_view repository = app.toolset == zorvo::kLauncher ? std::string_view("zorv-launcher") : app.toolset;
  return fmt::format("{}/{}/releases/download/v{}/{}", net::endpoints::base("zorvo_releases"), repository, pkg.version,
                     app_package_file(app));
}

// Deleting the list stamp at the end makes the next kPrelude run apt-get update, without which apt
// would not know the new repository for up to six hours. Priority 1001 lets apt choose this
// origin's nodejs even over a newer installed version. The text has no final line end.
std::string node_repo_script() {
  const std::string base = net::endpoints::base("nodesource");
  // An apt origin pin matches a host name, not an address, so it is derived from the same base as
  // the repository line.
  const std::string host = net::url_host(base);
  // The signing key is fetched and trusted only when its fingerprint is NodeSource's. It waits in a
  // folder of root's own: a name in /tmp may be a task's link, or a file the task rewrites after
  // the check.
  return fmt::format(
      "install -d -m 755 /etc/apt/keyrings\n"
      "K=$(mktemp -d) || exit 1\n"
      "curl -fsSL --retry 3 -o \"$K/nodesource.key\" {0}\n"
      "FPR=$(gpg --show-keys --with-colons \"$K/nodesource.key\" 2>/dev/null | awk -F: '/^fpr:/ {{print $10; "
      "exit}}')\n"
      "[ \"$FPR\" = {1} ] || {{ rm -rf \"$K\"; echo 'NodeSource key: fingerprint mismatch'; exit 1; }}\n"
      "gpg --dearmor < \"$K/nodesource.key\" > /etc/apt/keyrings/nodesource.gpg\n"
      "rm -rf \"$K\"\n"
      "chmod 644 /etc/apt/keyrings/nodesource.gpg\n"
      "echo 'deb [signed-by=/etc/apt/keyrings/nodesource.gpg] {2}/node_24.x nodistro main' > "
      "/etc/apt/sources.list.d/nodesource.list\n"
      "printf 'Package: nodejs\\nPin: origin {3}\\nPin-Priority: 1001\\n' > /etc/apt/preferences.d/nodesource.pref\n"
      "rm -f /var/lib/apt/velk-lists-stamp",
      single_quoted(base + "/gpgkey/nodesource-repo.gpg.key"), kNodesourceFingerprint, base, host);
}

// The wrapper takes the program's name in /usr/local/bin and starts the real one by its full path,
// so it does not call itself.
std::string confine_wrapper_line(std::string_view app) {
  const std::string wrapper = fmt::format(
      "#!/bin/sh\n# VELK: starts {0} in its own view of the sandbox (confine).\nexec /usr/local/lib/velk/confine "
      "/usr/bin/{0} \"$@\"\n",
      app);
  // Base64 carries the wrapper's quotes and "$@" through the outer shell unchanged. Writing to
  // .new and renaming means a program started meanwhile finds the old wrapper or the complete new
  // one.
  return fmt::format(
      "if [ -x /usr/bin/{0} ]; then echo {1} | base64 -d > /usr/local/bin/{0}.new && chmod 755 /usr/local/bin/{0}.new "
      "&& mv -f /usr/local/bin/{0}.new /usr/local/bin/{0}; fi\n",
      app, vault::base64_encode(wrapper));
}

}  // namespace velk::toolsets
