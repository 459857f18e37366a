/*
 * Builds the shell scripts that install and upgrade packages, runs them as root through
 * sandbox_channel, and reads their text output back into values. An install request is split into
 * entries, checked, and only then quoted into apt_script. An upgrade goes from upgrade_script
 * through update_programs to upgraded_count, which looks for the UPGRADED line the script prints
 * last. Both scripts take the same lock file, so an install and an upgrade wait for each other.
 * security_update_check only parses a report it is given.
 */
#include "sandbox/packages.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "sandbox/detect.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox/package_names.hpp"

namespace velk::sandbox {
namespace {
using namespace std::chrono_literals;

// The whole text must be one number that fits T: "12a", an empty text and an overflow give none.
// from_chars does not accept a leading '+', so one is removed first and "+3" gives 3.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// The package lists are refreshed when their stamp is missing or 360 minutes old. A failed update
// exits with 100 before the touch, so the next install tries again. The install's exit code is
// kept in rc because tail and clean would overwrite it.
std::string apt_script(const std::vector<std::string>& names) {
  std::string quoted;
  for (const auto& n : names) {
    if (!quoted.empty()) quoted += ' ';
    quoted += sandbox_channel::shell_quote(n);
  }
  // fmt reads braces as its own, so a shell brace added to this text must be doubled.
  return fmt::format(
      // Root's log in root's own folder: a link a task left in /tmp is never written through.
      "LOG=/var/log/velk-apt.log; : >$LOG\n"
      "export DEBIAN_FRONTEND=noninteractive; mkdir -p /var/lib/velk\n"
      "AG=\"flock -o -w 1800 /var/lib/velk/apt.lock apt-get\"\n"
      "APT_OPTS=\"-y -q --no-install-recommends -o Dpkg::Options::=--force-confold -o DPkg::Lock::Timeout=600 "
      "-o Acquire::Retries=3\"\n"
      "STAMP=/var/lib/apt/velk-lists-stamp\n"
      "if [ -z \"$(find $STAMP -mmin -360 2>/dev/null)\" ]; then\n"
      "  if ! $AG update -q -o DPkg::Lock::Timeout=600 >>$LOG 2>&1; then tail -n 15 $LOG >&2; exit 100; fi\n"
      "  touch $STAMP\n"
      "fi\n"
      "$AG install $APT_OPTS {} >>$LOG 2>&1; rc=$?\n"
      "tail -n 15 $LOG; apt-get clean >/dev/null 2>&1; exit $rc\n",
      quoted);
}

bool valid_package_name(const std::vector<std::string>& entries) {
  if (entries.empty() || entries.size() > 30) return false;
  for (const auto& entry : entries) {
    // The first '=' divides the entry: "git=1.0" gives "git" and "1.0". A second one lands in the
    // version and is refused there. Without any, find gives npos and the whole entry is the name.
    auto eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view version = eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    if (name.empty() || name.front() == '-') return false;
    for (char c : name) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ':';
      if (!ok) return false;
    }
    for (char c : version) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                c == '.' || c == ':' || c == '~';
      if (!ok) return false;
    }
  }
  return true;
}

std::vector<std::string> package_entries(std::string_view argument) {
  std::vector<std::string> entries;
  for (auto name : sandbox::package_names(argument)) entries.emplace_back(name);
  return entries;
}

SandboxOutput install_packages(const SandboxHandle& sandbox, std::string_view argument) {
  const std::vector<std::string> entries = package_entries(argument);
  // Checked before anything else, so a bad list starts neither a detection nor a script.
  if (!valid_package_name(entries)) return SandboxOutput{"", text("invalid_packages", {argument}), 0, 2};
  bool ready;
  {
    // The lock covers only the look at the stored check and is released before is_ready and the
    // long script run.
    std::lock_guard lock(sandbox.shared->mutex);
    ready = sandbox.shared->progress.distro_check && sandbox.shared->progress.distro_check->ready();
  }
  if (!ready && !is_ready(sandbox)) return SandboxOutput{"", not_set_up_text(), 0, 127};
  const auto start = std::chrono::steady_clock::now();
  auto out = sandbox_channel::run("root", apt_script(entries), 900s);
  if (!out) return SandboxOutput{"", out.error(), 0, 1};
  // The time covers the whole script, waiting for the apt lock included.
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return SandboxOutput{std::move(out->stdout_text), std::move(out->stderr_text), ms, out->code};
}

// Update and upgrade run in one sh under flock, so no other holder of the lock gets in between.
// The update's output goes straight to the log, passed as $1; the upgrade's is caught in OUT,
// where the count is read. "3 upgraded, 0 newly installed" becomes "UPGRADED 3"; without such a
// line N is empty and 0 is printed.
std::string upgrade_script() {
  return "LOG=/var/log/velk-tools.log; echo \"=== upgrade $(date -u +%FT%TZ)\" >>$LOG\n"
         "export DEBIAN_FRONTEND=noninteractive; mkdir -p /var/lib/velk\n"
         "OUT=$(flock -o -w 1800 /var/lib/velk/apt.lock sh -c 'apt-get update -q >>\"$1\" 2>&1 && "
         "apt-get upgrade -y -q -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confold 2>&1' sh \"$LOG\")\n"
         "rc=$?; printf '%s\\n' \"$OUT\" >>$LOG\n"
         "if [ $rc -ne 0 ]; then tail -n 15 $LOG >&2; exit 1; fi\n"
         "apt-get clean >/dev/null 2>&1\n"
         "N=$(printf '%s\\n' \"$OUT\" | grep -E '^[0-9]+ upgraded' | tail -n 1 | sed -E 's/^([0-9]+).*/\\1/')\n"
         "echo \"UPGRADED ${N:-0}\"\n";
}

std::expected<std::uint32_t, std::string> update_programs() {
  auto out = sandbox_channel::run("root", upgrade_script(), 1800s);
  if (!out) return std::unexpected(out.error());
  // On failure the script writes the end of its log to stderr, which becomes the error text.
  if (out->code != 0) return std::unexpected(std::string(helpers::trim(out->stderr_text)));
  // The command links the desktop's creative apps again afterwards (commands/sandbox_commands).
  return upgraded_count(out->stdout_text);
}

std::uint32_t upgraded_count(std::string_view output) {
  for (std::string_view line : helpers::split_lines(output)) {
    // The first matching line decides: if its number cannot be read the result is 0, and later
    // lines are not tried.
    if (line.starts_with("UPGRADED ")) return parse_number<std::uint32_t>(helpers::trim(line.substr(9))).value_or(0);
  }
  return 0;
}

// The report is read by position: a state word, a time, then an optional line of package names.
// Trimming each line also removes a carriage return, so "LAST\r" still counts as LAST.
std::optional<SecurityUpdates> security_update_check(std::string_view report) {
  std::vector<std::string_view> lines;
  for (std::string_view line : helpers::split_lines(report)) lines.push_back(helpers::trim(line));
  if (lines.size() < 2 || (lines[0] != "DONE" && lines[0] != "LAST")) return std::nullopt;
  auto at = parse_number<std::int64_t>(lines[1]);
  if (!at) return std::nullopt;
  SecurityUpdates result;
  result.at = *at;
  if (lines.size() > 2) {
    for (auto w : helpers::split_white_space(lines[2])) result.packages.emplace_back(w);
  }
  for (const auto& p : result.packages) {
    // A prefix test, so that parts such as chromium-common count as the browser too.
    if (p.starts_with("chromium")) result.browser = true;
  }
  return result;
}

}  // namespace velk::sandbox
