// The projects' git settings as the sandbox keeps them: read-only for every task by the runner's
// guard ("runner --guard", run as root outside every container), writable only for the program's
// own git calls ("runner --git-writable") and the line a user allowed (a container of its own).
#include <fmt/format.h>

#include "runtime/container.hpp"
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
  return run("root", fmt::format("exec /usr/bin/python3 -I {} --git-writable\n", runtime::kRunnerPath), limit, passed);
}

}  // namespace velk::sandbox_channel
