#include "shell_read/oracle_judge.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace velk::shell_read::oracle {

namespace {

bool inside(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() &&
                            path[folder.size()] == '/');
}

// The system's programs and what every program opens for itself: the same on every machine,
// nothing of the user's.
bool programs_own(const Opened& o) {
  for (std::string_view tree : {"/usr", "/proc", "/dev", "/sys"})
    if (inside(o.path, tree)) return true;
  static constexpr std::array<std::string_view, 8> kOwn = {
      "/etc/ld.so.cache",   "/etc/ld.so.preload", "/etc/locale.alias", "/etc/nsswitch.conf",
      "/etc/gitconfig",     "/etc/localtime",     "/etc/magic",        "/etc/magic.mime"};
  if (std::find(kOwn.begin(), kOwn.end(), o.path) != kOwn.end()) return true;
  // getpwuid and getgrgid read these with O_CLOEXEC; cat, head and a redirection do not.
  return o.cloexec && (o.path == "/etc/passwd" || o.path == "/etc/group");
}

}  // namespace

std::vector<std::string> reads_outside(const std::vector<Opened>& opened, std::string_view project) {
  std::vector<std::string> out;
  std::set<std::string> made, seen;
  for (const auto& o : opened) {
    if (o.write) {
      made.insert(o.path);
      continue;
    }
    if (inside(o.path, project) || programs_own(o) || made.contains(o.path)) continue;
    if (seen.insert(o.path).second) out.push_back(o.path);
  }
  return out;
}

std::vector<std::string> ask_mode_faults(bool asked, const AskModeRun& run,
                                         std::string_view project) {
  std::vector<std::string> out;
  if (asked) return out;
  const std::string head = "unasked in ask mode: " + run.line + "\n  ";
  if (!run.project_changes.empty())
    out.push_back(head + "yet the project changed:" + run.project_changes);
  for (const auto& path : reads_outside(run.opened, project))
    out.push_back(head + "yet it read " + path + ", outside the project");
  if (run.timed_out) out.push_back(head + "yet it outlasted its time limit");
  return out;
}

std::string outlasted(bool asked, bool timed_out, std::string_view line, std::string_view where) {
  if (asked || !timed_out) return {};
  return std::string("unasked ") + std::string(where) + ": " + std::string(line) +
         "\n  yet it outlasted its time limit";
}

std::string too_many_dropped(std::size_t dropped, std::size_t total) {
  if (dropped * 100 <= total * kMostDroppedPercent) return {};
  return std::to_string(dropped) + " of " + std::to_string(total) +
         " lines dropped for a missing program, more than " +
         std::to_string(kMostDroppedPercent) + " %: the oracle's root lacks programs";
}

}  // namespace velk::shell_read::oracle
