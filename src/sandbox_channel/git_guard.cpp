// The projects' git settings as the sandbox keeps them: read-only for every task by the runner's
// guard ("runner --guard", run as root outside every container), writable only for the program's
// own git calls ("runner --git-writable") and the line a user allowed (a container of its own).
#include <fmt/format.h>

#include "events/damage.hpp"
#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_channel/runner_channel.hpp"
#include "util/log.hpp"

namespace velk::sandbox_channel {
namespace {

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text.substr(0, 2000));
}

// The guard's "SET-ASIDE <file>\t<copy>" lines (paths of the sandbox): the home's git settings
// that were there before the guard first held them, moved aside; and its "MOVED-ASIDE" lines: a
// task's link or entry where the guard makes a folder (or file) of its own, moved aside. The user
// is told, with the places as the host sees them where it holds the home.
void tell_set_aside(std::string_view output) {
  const std::string_view kHome = "/home/velk";
  const auto on_host = [&](std::string_view path) {
    if (runtime::active_kind() != runtime::Kind::wsl || !path.starts_with(kHome)) return std::string(path);
    return runtime::linux_sandbox::host_home().string() + std::string(path.substr(kHome.size()));
  };
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const bool moved = line.starts_with("MOVED-ASIDE ");
    if (!moved && !line.starts_with("SET-ASIDE ")) continue;
    line.remove_prefix(moved ? 12 : 10);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    if (moved) {
      // A task's link or entry where the guard needs its own folder: moved aside, a fresh one made.
      util::logf("SANDBOX", "Eintrag einer Aufgabe beiseitegelegt: {} -> {}", line.substr(0, tab), line.substr(tab + 1));
      events::report_damaged({"sandbox_moved_aside", on_host(line.substr(0, tab)), on_host(line.substr(tab + 1)),
                              "a task's entry where the guard needs its own"});
      continue;
    }
    util::logf("SANDBOX", "git-Einstellungen von vor dem Schutz beiseitegelegt: {} -> {}", line.substr(0, tab),
               line.substr(tab + 1));
    events::report_damaged({"sandbox_git_settings", on_host(line.substr(0, tab)), on_host(line.substr(tab + 1)),
                            "there before the guard first held it"});
  }
}

}  // namespace

std::expected<void, std::string> keep_git_settings(const std::vector<std::string>& projects, bool changed) {
  if (!runtime::keeps_git_settings()) return {};
  // The guard and its daemon are the sandbox's own, never a task's.
  runtime::ContainerScope outside(nullptr);
  std::string script = fmt::format("exec /usr/bin/python3 -I {} --guard", runtime::kRunnerPath);
  if (!changed && !projects.empty()) script += " --check";
  for (const auto& p : projects) script += " " + hex(p);
  auto out = run("root", script + "\n", std::chrono::seconds(120));
  if (!out) return std::unexpected(out.error());
  tell_set_aside(out->stdout_text);
  if (out->code != 0 || out->stdout_text.find("GUARDED") == std::string::npos) {
    const std::string why = trimmed(out->stderr_text.empty() ? out->stdout_text : out->stderr_text);
    util::logf("SANDBOX", "git-Einstellungen nicht schreibgeschützt: {}", why);
    return std::unexpected(why.empty() ? fmt::format("the guard ended with {}", out->code) : why);
  }
  return {};
}

std::expected<CommandOutput, std::string> run_git_writable(std::string_view script, std::chrono::milliseconds limit,
                                                           const Variables& variables) {
  if (!runtime::keeps_git_settings()) return run("velk", script, limit, variables);
  runtime::ContainerScope outside(nullptr);
  Variables passed = variables;
  std::string names;
  for (const auto& [name, value] : variables) names += (names.empty() ? "" : ",") + name;
  passed.emplace_back("VELK_GIT_SCRIPT", encode_base64(script));
  passed.emplace_back("VELK_GIT_VARS", names);
  auto out = run("root", fmt::format("exec /usr/bin/python3 -I {} --git-writable\n", runtime::kRunnerPath), limit, passed);
  // A project made apart may be the guard's first hold: the runner's lines of what it set aside
  // come before the script's own output, which they are no part of.
  if (out) {
    std::size_t own = 0;
    while (out->stdout_text.compare(own, 10, "SET-ASIDE ") == 0 || out->stdout_text.compare(own, 12, "MOVED-ASIDE ") == 0) {
      const auto end = out->stdout_text.find('\n', own);
      own = end == std::string::npos ? out->stdout_text.size() : end + 1;
    }
    if (own > 0) {
      tell_set_aside(std::string_view(out->stdout_text).substr(0, own));
      out->stdout_text.erase(0, own);
    }
  }
  return out;
}

}  // namespace velk::sandbox_channel
