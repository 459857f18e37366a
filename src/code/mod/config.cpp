#include "code/mod/config.hpp"

#include "code/mod/results.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/trust.hpp"
#include "code/tools/rules.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"

namespace velk::code {
namespace {

using helpers::code::shell_quote;

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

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

void merge(ProjectConfig& config, const ProjectSettings& file) {
  static const Permissions kNone;
  const Permissions& perms = file.permissions ? *file.permissions : kNone;
  translate_into(file.allow, config.allow, config.unsupported_rules);
  translate_into(perms.allow, config.allow, config.unsupported_rules);
  translate_into(file.ask, config.ask, config.unsupported_rules);
  translate_into(perms.ask, config.ask, config.unsupported_rules);
  translate_into(file.deny, config.deny, config.unsupported_rules);
  translate_into(perms.deny, config.deny, config.unsupported_rules);
  append(config.permissions_allow, perms.allow);
  if (file.hooks) {
    const Hooks& h = *file.hooks;
    Hooks& into = config.hooks;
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

std::string first_line(std::string_view text, std::size_t n) {
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(helpers::first_chars(helpers::trim(line), n));
}

// Normalises a recipe list: at most 12, each with exactly one of run and url, a known
// expectation and a time limit of 1 to 900 seconds (0 meaning 120).
std::vector<Recipe> sanitize_recipes(const std::vector<Recipe>& recipes) {
  std::vector<Recipe> kept;
  for (Recipe r : recipes) {
    if (kept.size() >= 12) break;
    r.name = first_line(r.name, 80);
    r.run = std::string(helpers::first_chars(helpers::trim(r.run), 2000));
    r.url = first_line(r.url, 500);
    r.start = std::string(helpers::first_chars(helpers::trim(r.start), 1000));
    if (r.run.empty() == r.url.empty()) continue;
    if (!r.url.empty() && !r.url.starts_with("http://") && !r.url.starts_with("https://")) continue;
    std::string expect(helpers::trim(r.expect));
    if (expect.empty()) {
      expect = r.url.empty() ? "exit0" : "status200";
    } else if (expect != "exit0" && expect != "status200") {
      if (!expect.starts_with("contains:") || expect.size() <= 9) continue;
      expect = first_line(expect, 300);
    }
    r.expect = std::move(expect);
    if (r.name.empty()) r.name = first_line(r.url.empty() ? r.run : r.url, 60);
    r.timeout = r.timeout == 0 ? 120 : std::min<std::uint32_t>(r.timeout, 900);
    kept.push_back(std::move(r));
  }
  return kept;
}

struct RecipeFile {
  static constexpr std::string_view json_name = "RecipeFile";
  std::vector<Recipe> recipes;
};
template <class V> void fields(V& v, RecipeFile& f) { v("recipes", f.recipes); }

json::OrderedJson recipe_value(const Recipe& r) {
  json::OrderedJson o = json::OrderedJson::object();
  o["name"] = r.name;
  if (!r.run.empty()) o["run"] = r.run;
  if (!r.url.empty()) o["url"] = r.url;
  if (!r.start.empty()) o["start"] = r.start;
  o["expect"] = r.expect;
  o["timeout"] = r.timeout;
  return o;
}

json::OrderedJson matchers_value(const std::vector<Matcher>& matchers) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const Matcher& m : matchers) {
    json::OrderedJson hooks = json::OrderedJson::array();
    for (const HookCmd& h : m.hooks) {
      json::OrderedJson cmd = json::OrderedJson::object();
      cmd["command"] = h.command;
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

std::string project_config_script(std::string_view project) {
  return "cd " + shell_quote(project) +
         " 2>/dev/null || exit 0; for f in .claude/settings.json .claude/settings.local.json .velk/settings.json "
         ".velk/settings.local.json; do cat \"$f\" 2>/dev/null; echo; echo '@@VELK@@'; done; echo '@@VERIFY@@'; "
         "head -c 65536 .velk/verify.json 2>/dev/null; true";
}

ProjectConfig parse_project_config(std::string_view output) {
  ProjectConfig config;
  std::string_view settings = output;
  if (auto at = output.find("@@VERIFY@@"); at != std::string_view::npos) {
    settings = output.substr(0, at);
    config.recipes = read_recipes(output.substr(at + 10));
  }
  for (std::string_view piece : helpers::split_on(settings, "@@VELK@@")) {
    std::string_view text = helpers::trim(piece);
    if (text.empty()) continue;
    auto file = json::read_record<ProjectSettings>(text);
    if (!file) continue;
    merge(config, *file);
  }
  return config;
}

ProjectConfig load_project_config(Sandbox& sandbox, std::string_view project) {
  ShellOutput out = sandbox.run(project_config_script(project), 15);
  if (out.code != 0) return {};
  return parse_project_config(out.out);
}

std::vector<Recipe> read_recipes(std::string_view text) {
  auto file = json::read_record<RecipeFile>(helpers::trim(text));
  if (!file) return {};
  return sanitize_recipes(file->recipes);
}

std::string write_recipes(const std::vector<Recipe>& recipes) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const Recipe& r : recipes) list.push_back(recipe_value(r));
  json::OrderedJson file = json::OrderedJson::object();
  file["recipes"] = std::move(list);
  return json::dump_pretty(file) + "\n";
}

json::Json recipes_to_value(const std::vector<Recipe>& recipes) {
  json::Json list = json::Json::array();
  for (const Recipe& r : recipes) list.push_back(json::to_free(recipe_value(r)));
  return list;
}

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

std::expected<void, std::string> toggle_mcp_server(Sandbox& sandbox, std::string_view project, std::string_view name,
                                                   bool off) {
  std::string file = std::string(project) + "/.velk/settings.local.json";
  auto read = sandbox_sh(sandbox, "cat " + shell_quote(file) + " 2>/dev/null", 15);
  std::string_view text = read ? helpers::trim(*read) : std::string_view();
  json::Json settings = json::Json::object();
  if (!text.empty()) {
    auto parsed = json::parse(text);
    // A file with comments or another shape is the user's: never replaced.
    if (!parsed || !parsed->is_object()) return std::unexpected(not_plain_json_text());
    settings = std::move(*parsed);
  }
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
  std::erase(disabled, std::string(name));
  if (off) disabled.emplace_back(name);
  settings["disabledMcpjsonServers"] = disabled;
  if (!off) {
    std::vector<std::string> enabled = names_of("enabledMcpjsonServers");
    if (std::find(enabled.begin(), enabled.end(), name) == enabled.end()) enabled.emplace_back(name);
    settings["enabledMcpjsonServers"] = enabled;
  }
  auto made = sandbox_sh(sandbox, "mkdir -p " + shell_quote(std::string(project) + "/.velk"), 15);
  if (!made) return std::unexpected(made.error());
  return sandbox.write_file(file, json::dump_pretty(settings));
}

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

std::string hooks_trust_key(const Hooks& hooks) { return "hooks:" + trust_digest(hooks_config_text(hooks)); }

}  // namespace velk::code
