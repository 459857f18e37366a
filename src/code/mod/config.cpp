/*
 * Reads a project's settings files into one ProjectConfig and writes the two files the program
 * changes itself, the verify recipes and the local settings. Reading goes through the host where
 * it can, otherwise through a shell script in the sandbox; both produce the same text with
 * markers, so one parser serves both. The files are merged in their listed order, later ones
 * adding to lists and replacing single values. Hooks are also turned into a fixed JSON text, whose
 * digest serves as their trust key.
 */
#include "code/mod/config.hpp"

#include "code/mod/host_files.hpp"
#include "code/mod/results.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/trust.hpp"
#include "code/tools/rules.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"

namespace velk::code {
namespace {

using helpers::shell_quote;

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Translated rules go to out, while unsupported ones are kept in their original wording. A rule of
// any other kind is dropped from both lists.
void translate_into(const std::vector<std::string>& rules, std::vector<std::string>& out,
                    std::vector<std::string>& unsupported) {
  using Kind = tools::ConvertedRule::Kind;
  for (const std::string& rule : rules) {
    tools::ConvertedRule converted = tools::rule_names(rule);
    if (converted.kind == Kind::rule)
      out.push_back(std::move(converted.rule));
    else if (converted.kind == Kind::unsupported)
      unsupported.push_back(rule);
  }
}

// Called once for each file, in file order, on the same config. Rules may stand at the top level
// or under permissions, and both places feed the same lists; duplicates are kept.
void merge(ProjectConfig& config, const ProjectSettings& file) {
  // A static empty object lets the reference below bind without a copy when the file has no
  // permissions.
  static const Permissions kNone;
  const Permissions& perms = file.permissions ? *file.permissions : kNone;
  translate_into(file.allow, config.allow, config.unsupported_rules);
  translate_into(perms.allow, config.allow, config.unsupported_rules);
  translate_into(file.ask, config.ask, config.unsupported_rules);
  translate_into(perms.ask, config.ask, config.unsupported_rules);
  translate_into(file.deny, config.deny, config.unsupported_rules);
  translate_into(perms.deny, config.deny, config.unsupported_rules);
  // Kept a second time as written, before translation, and only from the permissions block.
  append(config.permissions_allow, perms.allow);
  if (file.hooks) {
    const Hooks& h = *file.hooks;
    Hooks& into = config.hooks;
    // These two are replaced by a later file, while the event hooks below add up across files. An
    // empty value counts as not set, so a later file can't clear an earlier one with it.
    if (!h.after_edit.empty()) into.after_edit = h.after_edit;
    if (!h.after_turn.empty()) into.after_turn = h.after_turn;
    append(into.PreToolUse, h.PreToolUse);
    append(into.PostToolUse, h.PostToolUse);
    append(into.UserPromptSubmit, h.UserPromptSubmit);
    append(into.Stop, h.Stop);
    append(into.SubagentStop, h.SubagentStop);
    append(into.SessionStart, h.SessionStart);
    append(into.SessionEnd, h.SessionEnd);
    append(into.PreCompact, h.PreCompact);
    append(into.Notification, h.Notification);
  }
  if (file.format) config.format = file.format;
  if (file.diagnostics) config.diagnostics = file.diagnostics;
  if (file.enabledMcpjsonServers) append(config.enabled_mcp, *file.enabledMcpjsonServers);
  if (file.disabledMcpjsonServers) append(config.disabled_mcp, *file.disabledMcpjsonServers);
}

// The ordered JSON keeps members in the order they are set here. That order is part of the text
// that hooks_trust_key digests.
json::OrderedJson matchers_value(const std::vector<Matcher>& matchers) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const Matcher& m : matchers) {
    json::OrderedJson hooks = json::OrderedJson::array();
    for (const HookCmd& h : m.hooks) {
      json::OrderedJson cmd = json::OrderedJson::object();
      cmd["command"] = h.command;
      // A missing timeout is written as null and not left out, so it differs from a timeout of 0
      // in the text and the digest.
      cmd["timeout"] = h.timeout ? json::OrderedJson(*h.timeout) : json::OrderedJson(nullptr);
      hooks.push_back(std::move(cmd));
    }
    json::OrderedJson o = json::OrderedJson::object();
    o["matcher"] = m.matcher;
    o["hooks"] = std::move(hooks);
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace

// The order carries meaning: a later settings file wins over an earlier one, and the recipes file
// must stay last because the script and the host reader treat the last entry differently from the
// rest.
const std::vector<std::string>& project_config_files() {
  static const std::vector<std::string> files = {".claude/settings.json", ".claude/settings.local.json",
                                                 ".velk/settings.json", ".velk/settings.local.json",
                                                 ".velk/verify.json"};
  return files;
}

// A marker follows each settings file even when it is missing, and the echo before it puts it on a
// line of its own after a file without a final line break. The closing true keeps a missing
// recipes file from making the exit code nonzero. A folder that can't be entered prints nothing
// and exits with 0, which reads as an empty config.
std::string project_config_script(std::string_view project) {
  const auto& files = project_config_files();
  std::string settings;
  for (std::size_t i = 0; i + 1 < files.size(); ++i) settings += " " + files[i];
  return "cd " + shell_quote(project) + " 2>/dev/null || exit 0; for f in" + settings +
         "; do cat \"$f\" 2>/dev/null; echo; echo '@@VELK@@'; done; echo '@@VERIFY@@'; head -c 65536 " +
         files.back() + " 2>/dev/null; true";
}

ProjectConfig parse_project_config(std::string_view output) {
  ProjectConfig config;
  std::string_view settings = output;
  // The 10 is the length of the marker, so the recipes begin right after it. Without the marker
  // the whole output is taken as settings.
  if (auto at = output.find("@@VERIFY@@"); at != std::string_view::npos) {
    settings = output.substr(0, at);
    config.recipes = read_recipes(output.substr(at + 10));
  }
  for (std::string_view piece : helpers::split_on(settings, "@@VELK@@")) {
    std::string_view text = helpers::trim(piece);
    if (text.empty()) continue;
    auto file = json::read_record<ProjectSettings>(text);
    // A file that can't be read as settings is skipped alone; the others still count.
    if (!file) continue;
    merge(config, *file);
  }
  return config;
}

namespace {

// What the reading script would print, read by the host where it holds the project's folder;
// none where one of the files is not for the host to read.
std::optional<std::string> project_config_on_host(const HostFolder& folder, std::string_view project) {
  constexpr std::uint64_t kSettingsCap = 4u << 20;  // past this, the sandbox reads it
  const auto& files = project_config_files();
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const bool recipes = i + 1 == files.size();
    // Contents and markers are put together in the script's order, and the recipes have the same
    // limit of 65536 bytes as its head command.
    HostFile f = read_on_host(folder, std::string(project) + "/" + files[i], recipes ? 65536 : kSettingsCap, recipes);
    // One unsure file discards everything read so far, and the caller then has the sandbox read
    // all of them.
    if (f.seen == HostFile::Seen::unsure) return std::nullopt;
    if (recipes) {
      out += "@@VERIFY@@\n" + f.bytes;
    } else {
      out += f.bytes + "\n@@VELK@@\n";
    }
  }
  return out;
}

}  // namespace

// ran tells an empty config that was read from one that could not be: it is false only when the
// script's exit code is not 0. It may be null.
ProjectConfig load_project_config(Sandbox& sandbox, std::string_view project, bool* ran) {
  if (auto folder = sandbox.host_folder()) {
    if (auto text = project_config_on_host(*folder, project)) {
      if (ran) *ran = true;
      return parse_project_config(*text);
    }
  }
  ShellOutput out = sandbox.run(project_config_script(project), 15);
  if (ran) *ran = out.code == 0;
  if (out.code != 0) return {};
  return parse_project_config(out.out);
}

// An empty list removes the file instead of writing an empty one, and rm -f also succeeds when
// there is none. Otherwise the folder is made first, since a project may not have it yet.
std::expected<void, std::string> save_verify_recipes(Sandbox& sandbox, std::string_view project,
                                                     const std::vector<Recipe>& recipes) {
  std::string file = std::string(project) + "/.velk/verify.json";
  if (recipes.empty()) {
    auto removed = sandbox_sh(sandbox, "rm -f " + shell_quote(file), 15);
    if (!removed) return std::unexpected(removed.error());
    return {};
  }
  auto made = sandbox_sh(sandbox, "mkdir -p " + shell_quote(std::string(project) + "/.velk"), 15);
  if (!made) return std::unexpected(made.error());
  return sandbox.write_file(file, write_recipes(recipes));
}

// Changes only the two server lists in the local settings; other members are written back as they
// were parsed.
std::expected<void, std::string> toggle_mcp_server(Sandbox& sandbox, std::string_view project, std::string_view name,
                                                   bool off) {
  std::string file = std::string(project) + "/.velk/settings.local.json";
  auto read = sandbox_sh(sandbox, "cat " + shell_quote(file) + " 2>/dev/null", 15);
  // text is a view into the string held by read, so read has to stay in scope while text is used.
  std::string_view text = read ? helpers::trim(*read) : std::string_view();
  json::Json settings = json::Json::object();
  if (!text.empty()) {
    auto parsed = json::parse(text);
    // A file with comments or another shape is the user's: never replaced.
    if (!parsed || !parsed->is_object()) return std::unexpected(not_plain_json_text());
    settings = std::move(*parsed);
  }
  // A missing key or a value that is not an array gives an empty list. Entries that are not
  // strings are left out, and so vanish when the list is written back.
  auto names_of = [&](const char* key) {
    std::vector<std::string> names;
    auto it = settings.find(key);
    if (it != settings.end() && it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string()) names.push_back(v.get<std::string>());
      }
    }
    return names;
  };
  std::vector<std::string> disabled = names_of("disabledMcpjsonServers");
  // Erasing first leaves the name in the list at most once: with a, b, a, switching a off gives b,
  // a, and switching it on gives b.
  std::erase(disabled, std::string(name));
  if (off) disabled.emplace_back(name);
  settings["disabledMcpjsonServers"] = disabled;
  // Switching on also lists the name as enabled, once. Switching off leaves the enabled list
  // alone, so a name can then stand in both.
  if (!off) {
    std::vector<std::string> enabled = names_of("enabledMcpjsonServers");
    if (std::find(enabled.begin(), enabled.end(), name) == enabled.end()) enabled.emplace_back(name);
    settings["enabledMcpjsonServers"] = enabled;
  }
  auto made = sandbox_sh(sandbox, "mkdir -p " + shell_quote(std::string(project) + "/.velk"), 15);
  if (!made) return std::unexpected(made.error());
  return sandbox.write_file(file, json::dump_pretty(settings));
}

// Every field is written, even when empty, in a fixed order, so equal hooks give equal text.
// Changing a key, the order or the form of a value here changes the digest of unchanged hooks, and
// trust stored under the old key no longer matches.
std::string hooks_config_text(const Hooks& h) {
  json::OrderedJson o = json::OrderedJson::object();
  o["after_edit"] = h.after_edit;
  o["after_turn"] = h.after_turn;
  o["PreToolUse"] = matchers_value(h.PreToolUse);
  o["PostToolUse"] = matchers_value(h.PostToolUse);
  o["UserPromptSubmit"] = matchers_value(h.UserPromptSubmit);
  o["Stop"] = matchers_value(h.Stop);
  o["SubagentStop"] = matchers_value(h.SubagentStop);
  o["SessionStart"] = matchers_value(h.SessionStart);
  o["SessionEnd"] = matchers_value(h.SessionEnd);
  o["PreCompact"] = matchers_value(h.PreCompact);
  o["Notification"] = matchers_value(h.Notification);
  return json::dump(o);
}

// The key depends on content alone: another command, matcher, timeout or order of hooks gives a
// different text to digest.
std::string hooks_trust_key(const Hooks& hooks) { return "hooks:" + trust_digest(hooks_config_text(hooks)); }

}  // namespace velk::code
