// The git commands that change a repository's settings (its configuration, hooks, submodules or
// worktrees) or the sandbox user's own git configuration: the sandbox keeps those read-only for
// every task, so such a line is asked about
// before it runs. A list of what needs the settings writable, never a guard: whatever is not on
// it runs where they are read-only, and git says why it cannot change them.
#include <array>
#include <string_view>

#include "shell_read/programs.hpp"

namespace velk::shell_read {
namespace {

bool one_of(std::string_view w, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (w == n) return true;
  return false;
}

// An option word that is `name` or `name=…`, or a bundle of short options holding `letter`.
bool has_option(const std::vector<Word>& c, std::size_t from, std::initializer_list<std::string_view> long_names,
                char letter = 0) {
  for (std::size_t k = from; k < c.size(); ++k) {
    const std::string& t = c[k].text;
    if (t == "--") break;
    for (auto n : long_names)
      if (t == n || (t.starts_with(n) && t.size() > n.size() && t[n.size()] == '=')) return true;
    if (letter && t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find(letter) != std::string::npos) return true;
  }
  return false;
}

// The first word after the options from `from` on, or "".
std::string first_operand(const std::vector<Word>& c, std::size_t from) {
  for (std::size_t k = from; k < c.size(); ++k)
    if (!c[k].text.starts_with('-')) return c[k].text;
  return {};
}

}  // namespace

std::optional<std::string> git_settings_use(const std::vector<Word>& c) {
  std::size_t i = 1;
  for (; i < c.size(); ++i) {
    const std::string& t = c[i].text;
    if (!t.starts_with('-')) break;
    // Options that take the next word: where the repository is, a setting for this run only.
    if (one_of(t, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--exec-path"})) ++i;
  }
  if (i >= c.size()) return std::nullopt;
  const std::string sub = c[i].text;
  const std::size_t first = i + 1;
  const std::string op = first_operand(c, first);
  auto named = [&](std::string_view what) { return std::optional<std::string>("git " + std::string(what)); };
  if (sub == "config") {
    // A read leaves the settings as they are; every other use may write them.
    if (has_option(c, first, {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list", "--get-color",
                              "--get-colorbool", "--show-origin", "--show-scope"},
                   'l'))
      return std::nullopt;
    if (has_option(c, first, {"--system", "--file", "--blob"}, 'f')) return std::nullopt;
    const bool global = has_option(c, first, {"--global"});
    std::size_t operands = 0;
    for (std::size_t k = first; k < c.size(); ++k)
      if (!c[k].text.starts_with('-')) ++operands;
    if (operands <= 1 && !has_option(c, first, {"--unset", "--unset-all", "--add", "--replace-all", "--rename-section",
                                                "--remove-section", "--edit"},
                                     'e'))
      return std::nullopt;  // "git config key" reads
    return named(global ? "config --global" : "config");
  }
  if (sub == "remote" && one_of(op, {"add", "rename", "remove", "rm", "set-url", "set-branches"})) return named("remote " + op);
  if ((sub == "push" || sub == "fetch" || sub == "pull") && has_option(c, first, {"--set-upstream"}, sub == "push" ? 'u' : 0))
    return named(sub + " --set-upstream");
  if (sub == "branch" &&
      (has_option(c, first, {"--set-upstream-to", "--unset-upstream", "--track", "--move", "--copy", "--edit-description"}) ||
       has_option(c, first, {}, 'u') || has_option(c, first, {}, 'm') || has_option(c, first, {}, 'M') ||
       has_option(c, first, {}, 'c') || has_option(c, first, {}, 'C')))
    return named("branch");
  if ((sub == "checkout" || sub == "switch") && has_option(c, first, {"--track"}, 't')) return named(sub + " --track");
  if (sub == "submodule" &&
      one_of(op, {"add", "init", "update", "deinit", "sync", "absorbgitdirs", "set-branch", "set-url"}))
    return named("submodule " + op);
  if (sub == "worktree" && one_of(op, {"add", "move", "remove", "prune", "repair"})) return named("worktree " + op);
  if (sub == "sparse-checkout" && one_of(op, {"init", "set", "add", "reapply", "disable"}))
    return named("sparse-checkout " + op);
  if (sub == "maintenance" && one_of(op, {"register", "unregister", "start", "stop"})) return named("maintenance " + op);
  if (sub == "lfs" && one_of(op, {"install", "uninstall", "update"})) return named("lfs " + op);
  return std::nullopt;
}

}  // namespace velk::shell_read
