#pragma once
// A project's own configuration: the settings files .claude/settings.json,
// .claude/settings.local.json, .velk/settings.json, .velk/settings.local.json and the recipes of
// .velk/verify.json, read in one sandbox script and merged into one ProjectConfig; and the two
// writers beside the reader (the recipe file, one project MCP server switched on or off).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "verify/recipes.hpp"

namespace velk::code {

class Sandbox;

struct HookCmd {
  static constexpr std::string_view json_name = "HookCmd";
  std::string command;
  std::optional<std::uint64_t> timeout;
  bool operator==(const HookCmd&) const = default;
};
template <class V> void fields(V& v, HookCmd& h) {
  v("command", h.command);
  v("timeout", h.timeout);
}

struct Matcher {
  static constexpr std::string_view json_name = "Matcher";
  std::string matcher;
  std::vector<HookCmd> hooks;
  bool operator==(const Matcher&) const = default;
};
template <class V> void fields(V& v, Matcher& m) {
  v("matcher", m.matcher);
  v("hooks", m.hooks);
}

struct Hooks {
  static constexpr std::string_view json_name = "Hooks";
  std::string after_edit;
  std::string after_turn;
  std::vector<Matcher> PreToolUse, PostToolUse, UserPromptSubmit, Stop, SubagentStop, SessionStart, SessionEnd,
      PreCompact, Notification;
  bool operator==(const Hooks&) const = default;
};
template <class V> void fields(V& v, Hooks& h) {
  v("after_edit", h.after_edit);
  v("after_turn", h.after_turn);
  v("PreToolUse", h.PreToolUse);
  v("PostToolUse", h.PostToolUse);
  v("UserPromptSubmit", h.UserPromptSubmit);
  v("Stop", h.Stop);
  v("SubagentStop", h.SubagentStop);
  v("SessionStart", h.SessionStart);
  v("SessionEnd", h.SessionEnd);
  v("PreCompact", h.PreCompact);
  v("Notification", h.Notification);
}

struct Permissions {
  static constexpr std::string_view json_name = "Permissions";
  std::vector<std::string> allow, ask, deny;
};
template <class V> void fields(V& v, Permissions& p) {
  v("allow", p.allow);
  v("ask", p.ask);
  v("deny", p.deny);
}

// Verification recipes are the verify module's; the project configuration carries them.
using verify::Recipe;

// One project settings file; every key optional.
struct ProjectSettings {
  static constexpr std::string_view json_name = "ProjectSettings";
  std::vector<std::string> allow, deny, ask;
  std::optional<Permissions> permissions;
  std::optional<Hooks> hooks;
  std::optional<bool> format;
  std::optional<bool> diagnostics;
  std::optional<std::vector<std::string>> enabledMcpjsonServers;
  std::optional<std::vector<std::string>> disabledMcpjsonServers;
};
template <class V> void fields(V& v, ProjectSettings& s) {
  v("allow", s.allow);
  v("deny", s.deny);
  v("ask", s.ask);
  v("permissions", s.permissions);
  v("hooks", s.hooks);
  v("format", s.format);
  v("diagnostics", s.diagnostics);
  v("enabledMcpjsonServers", s.enabledMcpjsonServers);
  v("disabledMcpjsonServers", s.disabledMcpjsonServers);
}

// The merged configuration of one project. Texts and switches: the later file wins; lists
// accumulate in file order, duplicates kept.
struct ProjectConfig {
  std::vector<Recipe> recipes;
  std::vector<std::string> allow;
  std::vector<std::string> ask;
  std::vector<std::string> deny;
  std::vector<std::string> unsupported_rules;
  std::vector<std::string> permissions_allow;
  Hooks hooks;
  std::vector<std::string> enabled_mcp;
  std::vector<std::string> disabled_mcp;
  std::optional<bool> format;       // unset counts as yes
  std::optional<bool> diagnostics;  // unset counts as yes
  bool operator==(const ProjectConfig&) const = default;
};

// The project's settings files the reading script takes, relative to the project: the settings
// files in their order of precedence, then the recipe file (.velk/verify.json) last.
const std::vector<std::string>& project_config_files();
// The reading script of the project at `project` (quoted inside).
std::string project_config_script(std::string_view project);
// Merges the script's output (pure). Rules written in another tool's form are converted to the
// agent's own ("Bash(npm test:*)" to "bash:npm test"); those that cannot be are kept apart.
ProjectConfig parse_project_config(std::string_view output);
// Reads the files on the host where it holds the project's folder, else runs the script (15 s),
// and merges; every failure gives empty parts, and `ran` (when given) tells whether the files
// were read at all.
ProjectConfig load_project_config(Sandbox& sandbox, std::string_view project, bool* ran = nullptr);

// Recipes from the recipe file's text ({"recipes": [...]}); empty on any error.
inline std::vector<Recipe> read_recipes(std::string_view text) { return verify::deserialize_recipes(text); }
using verify::recipes_to_value;
using verify::write_recipes;

// Writes .velk/verify.json, or removes it for an empty list.
std::expected<void, std::string> save_verify_recipes(Sandbox& sandbox, std::string_view project,
                                                     const std::vector<Recipe>& recipes);
// Switches one project MCP server in .velk/settings.local.json (off: into the off list, out of
// nothing else; on: out of the off list, into the on list). A file that is not a JSON object is
// refused with the not-plain-JSON text and left as it is.
std::expected<void, std::string> toggle_mcp_server(Sandbox& sandbox, std::string_view project,
                                                   std::string_view name, bool off);

// The hooks as compact JSON: after_edit, after_turn and the nine lists, each matcher as
// {"matcher", "hooks"} and each command as {"command", "timeout" or null}.
std::string hooks_config_text(const Hooks& hooks);
// "hooks:" + the digest of that text.
std::string hooks_trust_key(const Hooks& hooks);

}  // namespace velk::code
