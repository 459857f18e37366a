// The project operations of the code window: folders (clone, create, rename, delete, export), the
// project and user memory files, sub-agent definitions, MCP server lists and verification recipes.
#include <algorithm>
#include <cctype>

#include "code/mod/ops.hpp"
#include "code/mod/window_files.hpp"
#include "code/mod/paths.hpp"
#include "code/mod/project.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/trust.hpp"
#include "code/tools/lines.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "settings/app_settings.hpp"
#include "util/log.hpp"

namespace velk::code::ops {
namespace {

using helpers::shell_quote;

std::string name_text() {
  return std::string(i18n::pick("Name: letters, digits, - and _ only.", "Name: nur Buchstaben, Ziffern, - und _.",
                                "Nombre: solo letras, dígitos, - y _."));
}

std::string folder_busy_text() {
  return std::string(i18n::pick("A session of this folder is still working.",
                                "Eine Sitzung dieses Ordners arbeitet noch.",
                                "Una sesión de esta carpeta sigue trabajando."));
}

settings::AppSettings read_settings(Env& env) { return env.settings ? env.settings() : settings::AppSettings{}; }

bool folder_busy(Env& env, const std::string& name) {
  for (const std::string& id : env.store.ids_in_folder(name)) {
    if (env.store.run_state(id) != "idle") return true;
  }
  return false;
}

// A path named by a parameter that must stay in the project or the user configuration folder.
std::optional<std::string> config_place(std::string_view source, const std::string& project) {
  std::string path = source.starts_with('/') ? std::string(source) : project + "/" + std::string(source);
  if (path.find("..") != std::string::npos) return std::nullopt;
  if (!path.starts_with(project + "/") && !path.starts_with(std::string(kUserConfigDir) + "/")) return std::nullopt;
  return path;
}

// A project's MCP status list; refuses up front when this build has no MCP servers, so that a
// change is never made that the answer cannot show.
Result mcp_status(Env& env, const std::string& project) {
  return forward(env.services.mcp, "mcp_status", Json{{"project", project}});
}

// Writes an edited MCP configuration file back (indented, keys sorted) and answers the status list.
Result write_config(Env& env, const std::string& file, const Json& config, const std::string& project) {
  if (auto written = env.sandbox->write_file(file, json::dump_pretty(config)); !written)
    return std::unexpected(written.error());
  return mcp_status(env, project);
}

// The user's own word about a project's server, kept outside the project (the project's settings
// files can switch servers off but never vouch for them).
Result record_user_choice(Env& env, const std::string& project, const std::string& name, bool on) {
  return forward(env.services.mcp, "mcp_trust", Json{{"project", project}, {"name", name}, {"on", on}});
}

bool accepted_server(const Json& server) {
  if (!server.is_object()) return false;
  auto command = server.find("command");
  if (command != server.end() && command->is_string()) return true;
  auto url = server.find("url");
  if (url == server.end() || !url->is_string()) return false;
  const std::string& u = url->get_ref<const std::string&>();
  return u.size() > 3 && u.starts_with("http");
}

}  // namespace

namespace {

// A clone's refusal, in the user's language.
std::string refused(std::string_view key) { return i18n::message(key); }

// "git@<host>:<path>" with a plain host name: one that ssh cannot read as an option or a command.
bool plain_scp_address(std::string_view u) {
  std::string_view rest = u.substr(4);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= rest.size()) return false;
  std::string_view host = rest.substr(0, colon);
  if (host.front() == '-' || host.front() == '.') return false;
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::expected<CloneSource, std::string> clone_source(std::string_view url) {
  std::string u(helpers::trim(url));
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::unexpected(refused("clone_control_character"));
  }
  // Forms that would make git run something other than a fetch are refused, and the answer says why.
  if (u.starts_with("-")) {
    return std::unexpected(refused("clone_option_address"));
  }
  if (auto helper = u.find("::"); helper != std::string::npos && u.find('/') > helper) {
    return std::unexpected(refused("clone_helper_address"));
  }
  const bool https = u.starts_with("https://");
  const bool git_at = u.starts_with("git@");
  // Besides the addresses a person copies from a code host, a folder in the sandbox clones too.
  if (!https && !u.starts_with("http://") && !git_at && !u.starts_with("/")) {
    // The text names what clones and why the rest is refused, so a user with another form knows
    // what to paste instead.
    return std::unexpected(refused("clone_other_form"));
  }
  if (git_at && !plain_scp_address(u)) {
    return std::unexpected(refused("clone_git_at_form"));
  }
  std::string_view rest = u;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  while (rest.ends_with(".git")) rest.remove_suffix(4);
  auto slash = rest.find_last_of(git_at ? "/:" : "/");
  std::string name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  bool github = false;
  // The user's token goes to github.com over https only, never over plain http or ssh.
  if (https) {
    std::string_view authority = std::string_view(u).substr(8);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    github = authority == "github.com";
  }
  return CloneSource{u, name, github};
}

std::string clone_setup_lines() {
  // Of the sandbox user's own settings (a task may have written them before they were kept) the
  // clone takes only what names no program: address rewrites, http's settings and the first
  // branch's name, passed on as the call's own. Nothing else of them or the system's is read,
  // and a login is asked of no program but the system's own, which answers nothing; the
  // repository starts from the system's own templates.
  return "export GIT_TERMINAL_PROMPT=0 GIT_ALLOW_PROTOCOL=https:http:ssh:file\n"
         "export GIT_ASKPASS=/bin/false SSH_ASKPASS=/bin/false GIT_TEMPLATE_DIR=/usr/share/git-core/templates\n"
         "velk_users=$(git config --global -z --includes --get-regexp "
         "'^(url\\..*\\.(insteadof|pushinsteadof)|http\\..*|init\\.defaultbranch)$' 2>/dev/null | tr '\\n\\000' '\\t\\n')\n"
         "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1\n" +
         git_hardening_line() +
         "velk_tab=$(printf '\\t')\n"
         "while IFS=\"$velk_tab\" read -r velk_uk velk_uv; do case \"$velk_uk\" in url.*.insteadof|url.*.pushinsteadof|http.*|"
         "init.defaultbranch) velk_gc \"$velk_uk\" \"$velk_uv\";; esac; done <<VELK_USERS\n$velk_users\nVELK_USERS\n";
}

Result folders(const Json&, Env& env) { return list_folders(*env.sandbox, env.store); }

namespace {

// Where the sandbox keeps the projects' git settings, a project the window makes is made in a
// folder of the call's own that no task can find ("VELK_STAGE"), bound there and only then put in
// place; elsewhere it is made in the code folder itself.
std::string made_apart_line() { return "[ -z \"$VELK_STAGE\" ] || cd \"$VELK_STAGE\" || exit 1\n"; }

// A project the user made or changed through the window: its git settings read-only for every
// task from now on. A failure is logged; a task's turn starts only once they are kept.
void keep_git_settings_of(Env& env, const std::string& path) {
  if (auto kept = env.sandbox->keep_git_settings(path); !kept)
    util::logf("CODE", "git-Einstellungen von {} nicht geschützt: {}", path, kept.error());
}

}  // namespace

Result clone(const Json& p, Env& env) {
  auto url = required(p, "url");
  if (!url) return std::unexpected(url.error());
  auto source = clone_source(*url);
  if (!source) return std::unexpected(source.error());
  std::string given = optional(p, "name");
  auto name = valid_folder_name(given.empty() ? source->name : given);
  if (!name) return std::unexpected(name.error());
  settings::AppSettings s = read_settings(env);
  // The token travels in the script's environment, never in its text, and only to github.com.
  ScriptEnv script_env;
  std::string token(helpers::trim(s.api_keys.github));
  if (source->github && !token.empty()) script_env.emplace_back("VELK_GIT_TOKEN", token);
  std::string q = shell_quote(*name);
  // Where the sandbox makes it apart, the name is held for this clone alone from the start (the
  // runner's own check says when it is taken); elsewhere the folder must not be there.
  std::string script = "mkdir -p /home/velk/code && cd /home/velk/code || exit 1\n[ -n \"$VELK_NAME_HELD\" ] || [ ! -e " + q +
                       " ] || { echo 'exists' >&2; exit 1; }\n" + made_apart_line() + clone_setup_lines() +
                       "git clone --progress -- " + shell_quote(source->url) + " " + q + " 2>&1";
  // The user's own clone: made where the git settings are writable, kept read-only for tasks
  // before it is put in place.
  const std::string path = std::string(kCodeRoot) + "/" + *name;
  script_env.emplace_back("VELK_STAGE_NAME", *name);
  script_env.emplace_back("VELK_STAGE_RESERVE", "1");
  auto ran = sandbox_sh_git_writable(*env.sandbox, script, 900, script_env);
  if (!ran) return std::unexpected(ran.error());
  keep_git_settings_of(env, path);
  return Json{{"name", *name}, {"path", path}};
}

Result create_folder(const Json& p, Env& env) {
  auto f = folder(p, "name");
  if (!f) return std::unexpected(f.error());
  settings::AppSettings s = read_settings(env);
  std::string git_part;
  if (flag(p, "git", true)) {
    git_part = "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1\n[ -d .git ] || git init -q -b main 2>/dev/null || "
               "git init -q\n" +
               git_identity_script(s.user_name);
  }
  // A folder that is there already is only opened: it was not made here, so it is not changed and
  // its trust record (refusals included) stays as it is.
  const std::string q = shell_quote(f->path);
  const std::string n = shell_quote(f->name);
  auto there = sandbox_sh(*env.sandbox, "[ -d " + q + " ] && [ ! -L " + q + " ] && echo VELK_EXISTS; exit 0\n", 30);
  if (!there) return std::unexpected(there.error());
  if (helpers::trim(*there) == "VELK_EXISTS") return Json{{"name", f->name}, {"path", f->path}};
  // Where the sandbox makes it apart, the name is held for this call alone from here on, as a
  // clone's is (the runner's own check says when a task took it meanwhile); elsewhere the folder
  // must not be there.
  std::string script = "[ -n \"$VELK_NAME_HELD\" ] || { [ -d " + q + " ] && [ ! -L " + q +
                       " ] && { echo VELK_EXISTS; exit 0; }; { [ -e " + q + " ] || [ -L " + q +
                       " ]; } && { echo 'exists' >&2; exit 1; }; }\nmkdir -p /home/velk/code && cd /home/velk/code || exit 1\n" +
                       made_apart_line() + "mkdir " + n + " && cd " + n + " || exit 1\n" +
                       template_script(optional(p, "template")) + git_part;
  auto ran = sandbox_sh_git_writable(*env.sandbox, script, 60,
                                     {{"VELK_STAGE_NAME", f->name}, {"VELK_STAGE_RESERVE", "1"}});
  if (!ran) return std::unexpected(ran.error());
  if (helpers::trim(*ran) == "VELK_EXISTS") return Json{{"name", f->name}, {"path", f->path}};
  keep_git_settings_of(env, f->path);
  // What the starter files make needs no trust; whatever comes into the folder before its first
  // turn (an upload, a clone in the terminal) is asked about then, like in any other folder.
  record_created_folder(env.trust_file, f->path);
  return Json{{"name", f->name}, {"path", f->path}};
}

Result rename_folder(const Json& p, Env& env) {
  auto from = folder(p, "name");
  if (!from) return std::unexpected(from.error());
  auto to = folder(p, "to");
  if (!to) return std::unexpected(to.error());
  if (folder_busy(env, from->name)) return std::unexpected(folder_busy_text());
  std::string script =
      "cd /home/velk/code && [ ! -e " + shell_quote(to->name) + " ] && mv " + shell_quote(from->name) + " " +
      shell_quote(to->name);
  auto ran = sandbox_sh_git_writable(*env.sandbox, script, 30);
  if (!ran) return std::unexpected(ran.error());
  keep_git_settings_of(env, to->path);
  // Neither step may fail the rename: servers of the old path are simply gone, snapshots optional.
  if (env.services.mcp) (void)env.services.mcp("mcp_stop_all", Json{{"project", from->path}});
  if (env.services.snapshot) (void)env.services.snapshot("snapshot_adopt", Json{{"from", from->path}, {"to", to->path}});
  for (const std::string& id : env.store.ids_in_folder(from->name)) {
    env.store.update(id, [&](CodeSession& s) { s.folder = to->name; });
    emit_session_event(env.store, id);
  }
  return Json{{"name", to->name}};
}

Result delete_folder(const Json& p, Env& env) {
  auto f = folder(p, "name");
  if (!f) return std::unexpected(f.error());
  if (folder_busy(env, f->name)) return std::unexpected(folder_busy_text());
  if (env.services.mcp) (void)env.services.mcp("mcp_stop_all", Json{{"project", f->path}});
  // Jobs started in the folder end before it goes.
  stop_background_jobs(*env.sandbox, "", f->path);
  auto ran = sandbox_sh_git_writable(*env.sandbox, "rm -rf " + shell_quote(f->path), 120);
  if (!ran) return std::unexpected(ran.error());
  if (env.services.snapshot) (void)env.services.snapshot("snapshot_delete", Json{{"project", f->path}});
  for (const std::string& id : env.store.ids_in_folder(f->name)) env.store.remove(id);
  return ok_value();
}

Result export_file(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto path = inside(p, "path", f->path);
  if (!path) return std::unexpected(path.error());
  if (!env.services.stage_export) return std::unexpected(unavailable_text("export_file"));
  auto bytes = env.sandbox->read_bytes(*path, 104857600);
  if (!bytes) return std::unexpected(bytes.error());
  // The workspace keeps the file under the folder's name, as the folder holds it: the checked
  // path, not the raw text (which may be quoted or name the folder in full).
  const std::string relative = path->size() > f->path.size() ? path->substr(f->path.size() + 1) : std::string();
  return env.services.stage_export(f->name + "/" + relative, *bytes);
}

Result export_folder(const Json& p, Env& env) {
  auto f = folder(p, "name");
  if (!f) return std::unexpected(f.error());
  if (!env.services.stage_export) return std::unexpected(unavailable_text("export_folder"));
  std::string archive = "/tmp/velk-export-" + new_id() + ".zip";
  std::string a = shell_quote(archive);
  std::string n = shell_quote(f->name);
  std::string script = "cd /home/velk/code || exit 1\nif command -v zip >/dev/null; then zip -qr " + a + " " + n +
                       " -x '" + f->name + "/node_modules/*' '" + f->name + "/.venv/*' '" + f->name +
                       "/target/*'; else python3 -I -c \"import shutil,sys; "
                       "shutil.make_archive(sys.argv[1][:-4],'zip','.',sys.argv[2])\" " +
                       a + " " + n + "; fi";
  auto ran = sandbox_sh(*env.sandbox, script, 600);
  if (!ran) return std::unexpected(ran.error());
  auto bytes = env.sandbox->read_bytes(archive, 104857600);
  if (!bytes) return std::unexpected(bytes.error());
  (void)env.sandbox->run("rm -f " + a, 15);
  return env.services.stage_export(f->name + ".zip", *bytes);
}

Result memory(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  std::string script = "cat " + shell_quote(f->path) + "/VELK.md 2>/dev/null; echo '@@VELK@@'; cat " +
                       std::string(kUserConfigDir) + "/VELK.md 2>/dev/null; true";
  auto output = sandbox_sh(*env.sandbox, script, 15);
  return memory_value(output ? *output : std::string(), f->path);
}

Result save_memory(const Json& p, Env& env) {
  auto scope = required(p, "scope");
  if (!scope) return std::unexpected(scope.error());
  std::string target;
  if (*scope == "user") {
    target = std::string(kUserConfigDir) + "/VELK.md";
  } else {
    auto f = folder(p);
    if (!f) return std::unexpected(f.error());
    target = f->path + "/VELK.md";
  }
  return ok_value_or_error(env.sandbox->write_file(target, optional(p, "content")));
}

Result agents(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  return forward(env.services.agents, "agents", Json{{"project", f->path}});
}

Result agent_save(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto raw = required(p, "name");
  if (!raw) return std::unexpected(raw.error());
  std::string name(helpers::trim(*raw));
  if (!is_plain_name(name)) return std::unexpected(name_text());
  std::string description = one_line(optional(p, "description"));
  std::vector<std::string> tools;
  if (auto listed = p.find("tools"); listed != p.end() && !listed->is_null()) {
    if (!listed->is_array()) return std::unexpected(std::string("invalid args `tools`: expected a list of tool names"));
    // Only the code agent's own tools: a typo would leave the sub-agent without the tool it was
    // meant to have, and a line break would write a line of its own into the definition.
    tools = tools::known_tool_names(&*listed).value_or(std::vector<std::string>());
    std::string unknown;
    for (const Json& t : *listed) {
      const std::string given = t.is_string() ? t.get<std::string>() : t.dump();
      if (std::find(tools.begin(), tools.end(), given) == tools.end()) unknown += (unknown.empty() ? "" : ", ") + given;
    }
    if (!unknown.empty()) {
      return std::unexpected(std::string(i18n::pick("Unknown tool name: ", "Unbekannter Werkzeugname: ",
                                                    "Nombre de herramienta desconocido: ")) +
                             one_line(unknown));
    }
  }
  std::string model = one_line(optional(p, "model"));
  std::string prompt(helpers::trim(optional(p, "prompt")));
  std::string text = "---\nname: " + name + "\ndescription: " + description + "\n";
  if (!tools.empty()) {
    std::string joined;
    for (const std::string& t : tools) joined += (joined.empty() ? "" : ", ") + t;
    text += "tools: " + joined + "\n";
  }
  if (!model.empty()) text += "model: " + model + "\n";
  text += "---\n" + prompt + "\n";
  std::string folder_path =
      optional(p, "scope") == "user" ? std::string(kUserConfigDir) + "/agents" : f->path + "/.velk/agents";
  return ok_value_or_error(env.sandbox->write_file(folder_path + "/" + name + ".md", text));
}

Result agent_delete(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto source = required(p, "source");
  if (!source) return std::unexpected(source.error());
  auto path = config_place(*source, f->path);
  if (!path || !path->ends_with(".md")) return std::unexpected("not allowed");
  auto ran = sandbox_sh(*env.sandbox, "rm -f " + shell_quote(*path), 15);
  if (!ran) return std::unexpected(ran.error());
  return ok_value();
}

Result mcp_list(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  return mcp_status(env, f->path);
}

Result mcp_save(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto raw = required(p, "name");
  if (!raw) return std::unexpected(raw.error());
  std::string name(helpers::trim(*raw));
  if (!is_plain_name(name)) return std::unexpected(name_text());
  Json server = p.is_object() && p.contains("server") ? p["server"] : Json();
  if (!accepted_server(server)) {
    return std::unexpected(std::string(i18n::pick("A command or an http(s) address is needed.",
                                                  "Ein Befehl oder eine http(s)-Adresse fehlt.",
                                                  "Falta un comando o una dirección http(s).")));
  }
  if (!env.services.mcp) return std::unexpected(unavailable_text("mcp_save"));
  std::string file = optional(p, "scope") == "user" ? std::string(kUserConfigDir) + "/mcp.json" : f->path + "/.mcp.json";
  Json config = Json::object();
  if (auto text = read_text_head(*env.sandbox, file)) {
    auto parsed = not_plain_json_error(*text);
    if (!parsed) return std::unexpected(parsed.error());
    // A file of another shape is the user's to fix; it is never replaced.
    if (!parsed->is_object()) return std::unexpected(not_plain_json_text());
    config = std::move(*parsed);
  }
  if (!config.contains("mcpServers") || !config["mcpServers"].is_object()) config["mcpServers"] = Json::object();
  config["mcpServers"][name] = server;
  if (auto written = env.sandbox->write_file(file, json::dump_pretty(config)); !written)
    return std::unexpected(written.error());
  // A server the user enters for the project is the user's own choice.
  if (optional(p, "scope") != "user") {
    if (auto recorded = record_user_choice(env, f->path, name, true); !recorded) return std::unexpected(recorded.error());
  }
  return mcp_status(env, f->path);
}

Result mcp_remove(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto name = required(p, "name");
  if (!name) return std::unexpected(name.error());
  auto source = required(p, "source");
  if (!source) return std::unexpected(source.error());
  auto path = config_place(*source, f->path);
  if (!path) return std::unexpected("not allowed");
  if (!env.services.mcp) return std::unexpected(unavailable_text("mcp_remove"));
  auto text = read_text_head(*env.sandbox, *path);
  if (!text) return std::unexpected(text.error());
  auto config = not_plain_json_error(*text);
  if (!config) return std::unexpected(config.error());
  if (!config->is_object()) return std::unexpected(not_plain_json_text());
  bool removed = false;
  for (const char* key : {"mcpServers", "mcp"}) {
    auto it = config->find(key);
    if (it != config->end() && it->is_object() && it->erase(*name) > 0) removed = true;
  }
  if (!removed) return std::unexpected("not found");
  return write_config(env, *path, *config, f->path);
}

Result mcp_toggle(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto name = required(p, "name");
  if (!name) return std::unexpected(name.error());
  if (!env.services.mcp) return std::unexpected(unavailable_text("mcp_toggle"));
  bool off = p.contains("on") && p["on"].is_boolean() && !p["on"].get<bool>();
  if (auto toggled = toggle_mcp_server(*env.sandbox, f->path, *name, off); !toggled)
    return std::unexpected(toggled.error());
  // The switch in the project's settings file is kept as written there; what lets the server run
  // is the user's own word, recorded outside the project.
  if (auto recorded = record_user_choice(env, f->path, *name, !off); !recorded) return std::unexpected(recorded.error());
  return mcp_status(env, f->path);
}

Result mcp_restart(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto name = required(p, "name");
  if (!name) return std::unexpected(name.error());
  auto restarted = forward(env.services.mcp, "mcp_restart", Json{{"project", f->path}, {"name", *name}});
  if (!restarted) return std::unexpected(restarted.error());
  return mcp_status(env, f->path);
}

Result verify_init(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  auto existing_text = sandbox_sh(*env.sandbox, "cat " + shell_quote(f->path) + "/.velk/verify.json 2>/dev/null", 15);
  std::vector<Recipe> existing = read_recipes(existing_text ? *existing_text : std::string());
  auto sandbox = env.sandbox;
  const verify::ScriptRunner run = [sandbox](std::string_view script, std::uint32_t timeout) {
    ShellOutput out = sandbox->run(script, timeout);
    return verify::ScriptOutput{std::move(out.out), std::move(out.err), out.code};
  };
  std::vector<Recipe> merged = existing;
  for (const Recipe& r : verify::detect_project_checks(run, f->path)) {
    bool known = std::any_of(merged.begin(), merged.end(),
                             [&](const Recipe& m) { return m.name == r.name && m.run == r.run; });
    if (!known && merged.size() <= 11) merged.push_back(r);
  }
  bool written = false;
  if (read_settings(env).autonomy == "free" && merged != existing) {
    if (auto saved = save_verify_recipes(*env.sandbox, f->path, merged); !saved) return std::unexpected(saved.error());
    written = true;
  }
  return Json{{"recipes", recipes_to_value(merged)},
              {"existing", existing.size()},
              {"written", written},
              {"file", ".velk/verify.json"}};
}

Result verify_save(const Json& p, Env& env) {
  auto f = folder(p);
  if (!f) return std::unexpected(f.error());
  Json value = p.is_object() && p.contains("recipes") ? p["recipes"] : Json();
  std::vector<Recipe> recipes = read_recipes(json::dump_pretty(Json{{"recipes", value}}));
  if (auto saved = save_verify_recipes(*env.sandbox, f->path, recipes); !saved) return std::unexpected(saved.error());
  return Json{{"recipes", recipes_to_value(recipes)}};
}

}  // namespace velk::code::ops
