#include "code/agent/gate.hpp"

#include "code/exec/runner.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <functional>
#include <future>

#include "code/agent/hooks.hpp"
#include "code/exec/shell.hpp"
#include "code/mod/paths.hpp"
#include "code/mod/sandbox.hpp"
#include "code/tools/rules.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "settings/app_settings.hpp"
#include "shell_read/paths.hpp"
#include "shell_read/programs.hpp"
#include "shell_read/verdicts.hpp"

namespace velk::code::agent {
namespace {

using helpers::shell_quote;
using shell_read::NamedPath;
using tools::RuleTarget;

const tools::ResolveInFolder& resolver() {
  static const tools::ResolveInFolder r = [](std::string_view folder, std::string_view path) {
    return resolve_in_folder(folder, path);
  };
  return r;
}

bool inside_project(std::string_view project, std::string_view path) {
  return path == project || (path.starts_with(project) && path.size() > project.size() && path[project.size()] == '/');
}

// Where paths really lead: each path (absolute, or relative to the folder the session's shell
// was left in) with its links followed, in the sandbox. A path the sandbox could not resolve is
// left out, so the caller treats it as unknown.
// Enters the folder the session's shell was left in (inside the project), where a line starts.
std::string enter_kept_folder(TurnContext& ctx) {
  const std::string folder = shell_quote(ctx.project);
  std::string script = "cd " + folder + " 2>/dev/null || exit 1\n";
  std::string file = shell_quote(exec::cwd_file(ctx.session_id));
  script += "d=$(cat " + file + " 2>/dev/null)\n";
  script += "case \"$d\" in " + folder + "|" + folder + "/*) [ -d \"$d\" ] && cd \"$d\";; esac\n";
  return script;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The answer of the script below: one "P<hex>" line per path, the hex empty where realpath failed.
// Anything else, or another number of lines, makes the whole answer unreadable.
std::optional<std::vector<std::optional<std::string>>> read_followed_paths(std::string_view answer,
                                                                           std::size_t count) {
  std::vector<std::optional<std::string>> out;
  for (std::size_t start = 0; start < answer.size();) {
    const std::size_t end = answer.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    std::string_view line = answer.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with('P') || line.size() % 2 == 0) return std::nullopt;
    line.remove_prefix(1);
    std::string path;
    for (std::size_t i = 0; i < line.size(); i += 2) {
      const int hi = hex_value(line[i]), lo = hex_value(line[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      path.push_back(static_cast<char>(hi * 16 + lo));
    }
    // realpath ends each path with a NUL; without one the answer was cut.
    if (!path.empty() && path.back() != '\0') return std::nullopt;
    if (!path.empty()) path.pop_back();
    if (path.starts_with('/') && path.find('\0') == std::string::npos) out.emplace_back(std::move(path));
    else out.emplace_back(std::nullopt);
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

// Where each path really leads, or nothing when the sandbox's answer cannot be read. Each answer
// travels as the hex of realpath's NUL-ended output on a line of its own: the output path drops
// NUL bytes, and a newline may stand in a path, but neither can be confused with hex.
std::optional<std::vector<std::optional<std::string>>> follow_links(TurnContext& ctx,
                                                                     const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<std::optional<std::string>>{};
  if (!ctx.env.sandbox) return std::nullopt;
  std::string script = enter_kept_folder(ctx);
  script += "set --";
  for (const auto& p : paths) script += " " + shell_quote(p);
  // One realpath for all of them (a process per path is slow on a busy machine); where one path
  // fails, so does the count, and each path is followed on its own.
  script +=
      "\nr=$(realpath -m -z -- \"$@\" 2>/dev/null | od -An -v -tx1 | tr -d ' \\n')\n"
      "if [ \"$(realpath -m -z -- \"$@\" 2>/dev/null | tr -cd '\\000' | wc -c)\" = \"$#\" ]; then printf 'A%s\\n' \"$r\"; else "
      "for p in \"$@\"; do r=$(realpath -m -z -- \"$p\" 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'); "
      "printf 'P%s\\n' \"$r\"; done; fi\n";
  auto answer = sandbox_sh(*ctx.env.sandbox, script, 15);
  if (!answer) return std::nullopt;
  if (answer->starts_with('A')) {
    // All at once: the hex of NUL-ended paths, one after another.
    std::string_view hex = helpers::trim(std::string_view(*answer).substr(1));
    std::string answer_lines;
    std::string one;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      answer_lines += one.empty() ? "P" : "";
      answer_lines.append(hex.substr(i, 2));
      one = "x";
      if (hex.substr(i, 2) == "00") {
        answer_lines += '\n';
        one.clear();
      }
    }
    return read_followed_paths(answer_lines, paths.size());
  }
  return read_followed_paths(*answer, paths.size());
}

// The files as they are, for the shell reader: its questions answered in the sandbox from the
// folder a line starts in.
shell_read::Probe sandbox_probe(TurnContext& ctx) {
  return [&ctx](const std::vector<shell_read::Query>& queries) -> std::optional<shell_read::Answers> {
    if (!ctx.env.sandbox) return std::nullopt;
    auto answer = sandbox_sh(*ctx.env.sandbox, enter_kept_folder(ctx) + shell_read::probe_command(queries) + "\n", 15);
    if (!answer) return std::nullopt;
    return shell_read::read_probe_output(*answer, queries.size());
  };
}

// A call's paths as given and as they really lead (links followed); `unknown` when some path could
// not be followed.
struct Paths {
  std::vector<std::string> given;
  std::vector<std::string> real;
  bool unknown = false;
};

Paths real_paths(TurnContext& ctx, const std::vector<std::string>& given) {
  Paths p{given, {}, false};
  if (given.empty()) return p;
  const auto followed = follow_links(ctx, given);
  if (!followed) {
    p.unknown = true;
    return p;
  }
  for (const auto& real : *followed) {
    if (real) p.real.push_back(*real);
    else p.unknown = true;
  }
  return p;
}

RuleTarget with_paths(const RuleTarget& target, std::vector<std::string> paths) {
  RuleTarget t = target;
  t.paths = std::move(paths);
  return t;
}

// What a shell line does that needs the project's git settings writable: a git command that
// changes them (git_settings_use), or a line that writes a repository's configuration or hooks,
// by name, from a folder it moved to, or through a link. None for any other line: a write that
// reaches them anyway fails, the settings being read-only for every task.
std::optional<std::string> git_settings_line(TurnContext& ctx, std::string_view line, bool read_only,
                                             const std::vector<NamedPath>& named) {
  if (read_only) return std::nullopt;
  for (const auto& run : shell_read::read(line, ".").runs) {
    if (run.name() != "git" || shell_read::read_only_use(run.words)) continue;
    if (auto use = shell_read::git_settings_use(run.words)) return use;
  }
  std::string lower = helpers::to_lower(line);
  for (std::string_view mark : {".git/config", ".git/hooks", ".git/info", ".git/modules", ".git/worktrees",
                                ".git/commondir", "core.hookspath", "core.fsmonitor"})
    if (lower.find(mark) != std::string::npos) return std::string(mark);
  if (shell_read::line_reaches_git_programs(named)) return std::string(".git");
  // A link in the project may lead into a repository's own folder: the written paths are
  // followed where the sandbox can tell, a few hundred to a look.
  std::vector<const NamedPath*> written;
  std::vector<std::string> given;
  for (const auto& p : named)
    if (p.known && !p.opaque && !p.read_only && p.kind != NamedPath::Kind::input &&
        p.kind != NamedPath::Kind::folder) {
      written.push_back(&p);
      given.push_back(p.path);
    }
  constexpr std::size_t kLook = 512;
  for (std::size_t from = 0; from < given.size(); from += kLook) {
    const std::size_t to = std::min(given.size(), from + kLook);
    const auto followed = follow_links(ctx, std::vector<std::string>(given.begin() + from, given.begin() + to));
    if (!followed) return std::nullopt;
    for (std::size_t i = from; i < to; ++i) {
      const auto& real = (*followed)[i - from];
      if (real && shell_read::path_reaches_git_programs(*written[i], *real)) return *real;
    }
  }
  return std::nullopt;
}

// The question's true reason: what the line does, and what a yes means.
std::string git_settings_reason(std::string_view use) {
  return fmt::format(
      fmt::runtime(i18n::pick("this line changes git settings ({}). They are read-only for tasks; on yes this line "
                              "runs once where they are writable, and what it changed is shown.",
                              "diese Zeile ändert git-Einstellungen ({}). Für Aufgaben sind sie schreibgeschützt; bei "
                              "Ja läuft diese Zeile einmal dort, wo sie beschreibbar sind, und was sie geändert hat, "
                              "wird gezeigt.",
                              "esta línea cambia la configuración de git ({}). Para las tareas es de solo lectura; si "
                              "dices que sí, esta línea corre una vez donde se puede escribir y se muestra lo que "
                              "cambió.")),
      use);
}

// The project's path deny rules against the files a shell line reads ("read:") and writes by
// redirection ("edit:"), as named and where links lead.
std::optional<std::string> shell_path_denied(TurnContext& ctx, const std::vector<NamedPath>& named) {
  const auto& deny = ctx.config.deny;
  auto has = [&](std::string_view prefix) {
    return std::any_of(deny.begin(), deny.end(), [&](const std::string& r) { return r.starts_with(prefix); });
  };
  auto check = [&](RuleTarget::Kind kind, const std::vector<std::string>& given) -> std::optional<std::string> {
    if (given.empty()) return std::nullopt;
    RuleTarget t;
    t.kind = kind;
    for (const auto& g : given) t.paths.push_back(g.starts_with('/') ? g : ctx.project + "/" + g);
    if (auto rule = tools::path_rule_matches(deny, ctx.project, t)) return rule;
    t.paths = real_paths(ctx, given).real;
    return tools::path_rule_matches(deny, ctx.project, t);
  };
  std::vector<std::string> reads, writes;
  if (has("read:"))
    for (const NamedPath* p : shell_read::paths_read(named))
      if (!p->opaque && (p->known || p->path.starts_with('/'))) reads.push_back(p->path);
  if (has("edit:"))
    for (const auto& p : named)
      if (p.kind == NamedPath::Kind::output && !p.opaque && p.known) writes.push_back(p.path);
  if (auto rule = check(RuleTarget::Kind::read, reads)) return rule;
  return check(RuleTarget::Kind::edit, writes);
}

// Every changed path matched by some "edit:" rule of the allow list (or "edit:*" there).
bool edits_allowed(const std::vector<std::string>& allow, std::string_view project, const RuleTarget& target) {
  if (std::find(allow.begin(), allow.end(), "edit:*") != allow.end()) return true;
  if (target.paths.empty()) return false;
  for (const auto& path : target.paths) {
    RuleTarget one;
    one.kind = RuleTarget::Kind::edit;
    one.paths = {path};
    if (!tools::path_rule_matches(allow, project, one)) return false;
  }
  return true;
}

// The read paths of a call when one of them lies outside the project after links are followed
// (or could not be resolved), unless a "read:" rule of the allow list covers it.
bool reads_outside(const tools::ToolCall& call, std::string_view project, const RuleTarget& target, const Paths& paths,
                   const std::vector<std::string>& allow) {
  if (target.kind != RuleTarget::Kind::read) return false;
  if (target.paths.empty()) return !tools::path_attr(call).empty();
  if (paths.unknown) return true;
  return std::any_of(paths.real.begin(), paths.real.end(), [&](const std::string& p) {
    if (inside_project(project, p)) return false;
    RuleTarget one;
    one.kind = RuleTarget::Kind::read;
    one.paths = {p};
    return !tools::path_rule_matches(allow, project, one).has_value();
  });
}

// A web address that is not the sandbox's own loopback (the project's dev server).
bool web_address(std::string_view address) {
  auto host = tools::url_host(address);
  if (!host) return false;
  return *host != "localhost" && !host->starts_with("127.") && *host != "[::1]" && *host != "::1" && *host != "0.0.0.0";
}

bool read_only_mcp(TurnContext& ctx, const tools::ToolCall& call) {
  std::string_view server = tools::attr(call, "server");
  std::string_view tool = tools::attr(call, "tool");
  for (const auto& s : ctx.mcp_servers) {
    if (s.name != server) continue;
    if (!s.tools) return false;
    for (const auto& t : s.tools())
      if (t.name == tool && t.read_only) return true;
    return false;
  }
  return false;
}

// Remembers an "always": the rule for the turn, the session and the project, or the mode "edits".
void remember_always(TurnContext& ctx, const tools::ToolCall& call) {
  std::string rule;
  if (call.name == "bash") rule = tools::suggested_bash_rule(call.body);
  else if (call.name == "mcp") rule = tools::mcp_server_tool(call);
  if (rule.empty()) {
    ctx.env.store.update(ctx.session_id, [](CodeSession& s) { s.mode = "edits"; });
    emit_session_event(ctx.env.store, ctx.session_id);
    return;
  }
  {
    std::lock_guard lock(ctx.allow_lock);
    ctx.allow.push_back(rule);
  }
  ctx.env.store.update(ctx.session_id, [&](CodeSession& s) { s.allow.push_back(rule); });
  remember_rule_in_project(*ctx.env.sandbox, ctx.project, rule);
}

GateDecision denied_by(std::string_view rule) {
  return {GateDecision::Kind::deny,
          fmt::format("Blocked by the project's deny rule \"{}\" (.velk/settings.json or .claude/settings.json).", rule),
          false, false, false, Said{"code_deny_rule", {std::string(rule)}}};
}

// What made the gate ask, said in the user's language.
enum class Because { leaves, unknown_target, deny_unseen, ask_rule, command, edit, reads_outside, web, mcp };

std::string_view because(Because b) {
  switch (b) {
    case Because::leaves:
      return i18n::pick("the change reaches outside the project through a link.",
                        "die Änderung führt über einen Link aus dem Projekt hinaus.",
                        "el cambio sale del proyecto a través de un enlace.");
    case Because::unknown_target:
      return i18n::pick("where the change lands could not be told.", "wohin die Änderung geht, ließ sich nicht feststellen.",
                        "no se pudo saber adónde va el cambio.");
    case Because::deny_unseen:
      return i18n::pick("the project denies some commands, and this line may run one the rules cannot see.",
                        "das Projekt verbietet manche Befehle, und diese Zeile kann einen ausführen, den die Regeln nicht sehen.",
                        "el proyecto prohíbe algunos comandos y esta línea puede ejecutar uno que las reglas no ven.");
    case Because::ask_rule:
      return i18n::pick("a rule of the project asks for this.", "eine Regel des Projekts verlangt die Rückfrage.",
                        "una regla del proyecto pide preguntar.");
    case Because::command:
      return i18n::pick("the command may change files or run other programs; only commands that just read run unasked.",
                        "der Befehl kann Dateien ändern oder andere Programme starten; ohne Rückfrage laufen nur Befehle, die nur lesen.",
                        "el comando puede cambiar archivos o ejecutar otros programas; sin preguntar solo corren los que solo leen.");
    case Because::edit:
      return i18n::pick("this changes files, and this mode asks before changes.",
                        "das ändert Dateien, und in diesem Modus wird vor Änderungen gefragt.",
                        "esto cambia archivos y en este modo se pregunta antes de cambiar.");
    case Because::reads_outside:
      return i18n::pick("this reads outside the project.", "das liest außerhalb des Projekts.", "esto lee fuera del proyecto.");
    case Because::web:
      return i18n::pick("this reaches out to the web.", "das greift ins Web hinaus.", "esto accede a la web.");
    case Because::mcp:
      return i18n::pick("the tool of an MCP server may change things.", "das Werkzeug eines MCP-Servers kann etwas verändern.",
                        "la herramienta de un servidor MCP puede cambiar cosas.");
  }
  return {};
}

GateDecision ask_user(TurnContext& ctx, const tools::ToolCall& call, Msg& msg, std::string_view why) {
  if (!msg.input.is_object()) msg.input = Json::object();
  if (call.name == "bash") msg.input["rule"] = tools::suggested_bash_rule(call.body);
  auto answer = ask_on_message(ctx, msg, why);
  if (!answer) return {GateDecision::Kind::stopped, "", false};
  if (answer->decision == "allow") return {};
  if (answer->decision == "always") {
    remember_always(ctx, call);
    return {};
  }
  std::string note(helpers::trim(answer->text));
  bool stop = note.empty();
  return {GateDecision::Kind::deny, std::move(note), stop};
}

}  // namespace

std::optional<PendingAnswer> ask_on_message(TurnContext& ctx, Msg& msg, std::string_view why) {
  if (!msg.input.is_object()) msg.input = Json::object();
  // The question says why it asks, as the chat agent's questions do, in the user's language.
  msg.input["why"] = fmt::format("{} {}", i18n::pick("Why:", "Grund:", "Motivo:"), why);
  msg.state = "pending";
  ctx.env.store.push_msg(ctx.session_id, msg);
  std::promise<PendingAnswer> reply;
  auto answer_future = reply.get_future();
  ctx.live->set_pending(PendingRequest{msg.id, std::move(reply)});
  set_status_text(*ctx.live, "permission");
  exec::notification_hook_input(ctx, "permission_prompt",
                          i18n::pick("VELK Code needs your permission", "VELK Code braucht deine Freigabe",
                                     "VELK Code necesita tu permiso"));
  set_status_and_emit(ctx, i18n::pick("Waiting for your approval", "Wartet auf deine Freigabe", "Esperando tu aprobación"));
  auto answer = wait_for_answer(*ctx.live, answer_future);
  set_status_text(*ctx.live, "running");
  return answer;
}

GateDecision permission_gate(TurnContext& ctx, const tools::ToolCall& call, Msg& msg) {
  bool asked = false;
  return permission_gate(ctx, call, msg, asked);
}

GateDecision permission_gate(TurnContext& ctx, const tools::ToolCall& call, Msg& msg, bool& asked) {
  auto ask = [&](std::string_view why) {
    asked = true;
    return ask_user(ctx, call, msg, why);
  };
  auto session = ctx.env.store.get(ctx.session_id);
  std::string mode = session ? session->mode : std::string("ask");
  if (mode != "plan" && mode != "auto" && mode != "edits") mode = "ask";
  const bool shell = call.name == "bash";
  const std::string& line = call.body;
  std::vector<std::string> allow = ctx.allow_copy();

  if (shell && shell_read::rules_match_line(ctx.config.deny, line)) {
    return {GateDecision::Kind::deny,
            "This command is blocked by the project's deny rules (.velk/settings.json or .claude/settings.json).", false,
            false, false, Said{"code_deny_rules", {}}};
  }
  const std::vector<NamedPath> named = shell ? shell_read::shell_named_paths(line) : std::vector<NamedPath>{};
  if (shell) {
    if (auto rule = shell_path_denied(ctx, named)) return denied_by(*rule);
  }
  RuleTarget target = tools::tool_paths(ctx.project, call, resolver());
  if (call.name == "open") {
    // Opening a page of the web in the sandbox browser reaches out as a fetch does.
    std::string address(tools::attr(call, "url"));
    if (address.empty()) address = helpers::trim(call.body);
    if (web_address(address)) {
      target.kind = RuleTarget::Kind::fetch;
      target.url = address;
    } else if (helpers::to_lower(address.substr(0, 7)) == "file://") {
      // A file shown in the browser is read like any other.
      target.kind = RuleTarget::Kind::read;
      target.paths = {address.substr(7)};
    }
  }
  // Paths are judged where they lead: a link in the project that points outside is the outside
  // path. Following them takes a look into the sandbox, so it happens only where a rule or a
  // question depends on it.
  std::optional<Paths> followed;
  auto paths = [&]() -> const Paths& {
    if (!followed) followed = real_paths(ctx, target.paths);
    return *followed;
  };
  auto real_target = [&] { return paths().unknown ? target : with_paths(target, paths().real); };
  auto path_rules = [&](const std::vector<std::string>& rules) {
    return std::any_of(rules.begin(), rules.end(), [](const std::string& r) {
      return r.starts_with("read:") || r.starts_with("edit:");
    });
  };
  auto deny_rule = tools::path_rule_matches(ctx.config.deny, ctx.project, target);
  if (!deny_rule && !target.paths.empty() && path_rules(ctx.config.deny))
    deny_rule = tools::path_rule_matches(ctx.config.deny, ctx.project, with_paths(target, paths().real));
  if (deny_rule) return denied_by(*deny_rule);

  settings::AppSettings settings = ctx.env.settings ? ctx.env.settings() : settings::AppSettings{};
  bool forced = false;
  if (settings.autonomy != "free") {
    forced = tools::path_rule_matches(ctx.config.ask, ctx.project, target).has_value() ||
             (!target.paths.empty() && path_rules(ctx.config.ask) &&
              tools::path_rule_matches(ctx.config.ask, ctx.project, real_target()).has_value()) ||
             (shell && shell_read::rules_match_line(ctx.config.ask, line));
  }
  const bool ro_shell =
      shell && !tools::attr_true(call, "background") && shell_read::is_read_only_line(helpers::trim(line));
  const bool is_mcp = call.name == "mcp";
  const bool ro_mcp = is_mcp && read_only_mcp(ctx, call);

  if (mode == "plan" && (exec::changes_files(call.name) || (shell && !ro_shell) || (is_mcp && !ro_mcp))) {
    return {GateDecision::Kind::deny, "Plan mode: nothing may be changed yet. Present your plan with <plan>…</plan>.",
            false, false, false, Said{"code_plan_refusal", {}}};
  }
  // A file tool never changes the project's git settings (they are read-only for every task in
  // the sandbox); a write that a link carries out of the project is always the user's decision.
  if (exec::changes_files(call.name)) {
    const Paths& changed = paths();
    auto git_file = [](const std::string& p) { return shell_read::git_program_path(p); };
    const bool git_files = std::any_of(changed.given.begin(), changed.given.end(), git_file) ||
                           std::any_of(changed.real.begin(), changed.real.end(), git_file);
    const bool leaves = changed.unknown || std::any_of(changed.real.begin(), changed.real.end(), [&](const std::string& p) {
                          return !inside_project(ctx.project, p);
                        });
    if (git_files)
      return {GateDecision::Kind::deny, std::string(git_settings_refusal()), false, false, false,
              Said{"code_git_settings_refusal", {}}};
    if (leaves) return ask(because(changed.unknown ? Because::unknown_target : Because::leaves));
  }
  // What the rest of the gate decides, with `ask_with` for a question.
  auto rest = [&](const std::function<GateDecision(std::string_view)>& ask_with) -> GateDecision {
    // Deny rules can only vouch for what they see: a line the reader does not understand, that runs
    // code the reader cannot read (inline interpreter code, a shell fed from elsewhere), or that
    // hands a denied command to a program that may run it (ssh, tmux), asks where the project
    // denies commands.
    if (shell && std::any_of(ctx.config.deny.begin(), ctx.config.deny.end(), [](const std::string& r) { return r.starts_with("bash"); })) {
      const shell_read::Reading reading = shell_read::read(line, ".");
      if (!reading.understood() || shell_read::runs_unseen_code(reading) ||
          shell_read::may_pass_on_a_match(ctx.config.deny, reading))
        return ask_with(because(Because::deny_unseen));
    }
    if (forced) return ask_with(because(Because::ask_rule));
    if (mode == "auto") return {};
    if (mode == "edits") {
      if (shell && !ro_shell && !shell_read::bash_allowed(allow, line)) return ask_with(because(Because::command));
    } else {
      if (exec::changes_files(call.name) && !edits_allowed(allow, ctx.project, real_target()))
        return ask_with(because(Because::edit));
      if (shell && !ro_shell && !shell_read::bash_allowed(allow, line)) return ask_with(because(Because::command));
      // Looking outside the project, or out to the web, is the user's decision in these modes,
      // whichever tool looks: a shell line that only reads asks too when it reads outside, its
      // patterns expanded and its links followed against the files as they are.
      if (target.kind == RuleTarget::Kind::read && reads_outside(call, ctx.project, target, paths(), allow))
        return ask_with(because(Because::reads_outside));
      if (ro_shell) {
        auto allowed = [&](std::string_view p) {
          RuleTarget one;
          one.kind = RuleTarget::Kind::read;
          one.paths = {std::string(p)};
          return tools::path_rule_matches(allow, ctx.project, one).has_value();
        };
        if (!shell_read::reads_only_inside(shell_read::read(helpers::trim(line), "."), ctx.project, sandbox_probe(ctx), allowed))
          return ask_with(because(Because::reads_outside));
      }
      if ((target.kind == RuleTarget::Kind::fetch || target.kind == RuleTarget::Kind::search) &&
          !tools::path_rule_matches(allow, ctx.project, target))
        return ask_with(because(Because::web));
    }
    if (!is_mcp || ro_mcp) return {};
    if (tools::mcp_rule_allows(allow, call)) return {};
    return ask_with(because(Because::mcp));
  };
  // A line that needs the project's git settings writable (a remote added, an upstream set, a
  // submodule or worktree made, a file of .git written) is asked about before it runs, in every
  // mode: on yes it runs once where they are writable. Refused where it would otherwise run
  // unasked, it runs where they are read-only and git says why it cannot change them.
  if (shell) {
    std::optional<std::string> use = git_settings_line(ctx, line, ro_shell, named);
    if (use) {
      bool would_ask = false;
      const GateDecision without = rest([&](std::string_view) {
        would_ask = true;
        return GateDecision{GateDecision::Kind::deny, {}, false};
      });
      if (without.kind == GateDecision::Kind::deny && !would_ask) return without;
      asked = true;
      auto answer = ask_on_message(ctx, msg, git_settings_reason(*use));
      if (!answer) return {GateDecision::Kind::stopped, "", false};
      if (answer->decision == "allow" || answer->decision == "always") {
        // "always" makes no rule: the next change of the settings asks again.
        GateDecision d;
        d.git_writable = true;
        return d;
      }
      std::string note(helpers::trim(answer->text));
      if (!would_ask) {
        GateDecision d;
        d.git_refused = true;
        d.text = std::move(note);
        return d;
      }
      const bool stop = note.empty();
      return {GateDecision::Kind::deny, std::move(note), stop};
    }
  }
  return rest(ask);
}

std::string_view git_settings_refusal() {
  // The model's words; the window shows its own (code_git_settings_refusal).
  return "This path is one of the project's git settings (its configuration, hooks, submodules' or worktrees' "
         "settings): tasks cannot change them, they are read-only in the sandbox. A change the user wants is made by a "
         "shell line with git (git remote add, git config, git submodule add …), which the user is asked about before "
         "it runs.";
}

void remember_rule_in_project(Sandbox& sandbox, std::string_view project, std::string_view rule) {
  std::string path = std::string(project) + "/.velk/settings.local.json";
  std::string q = shell_quote(path);
  // A file that exists but cannot be read is never replaced: only a missing file starts afresh.
  auto out = sandbox_sh(sandbox, fmt::format("if [ -e {0} ]; then cat {0}; fi", q), 15);
  if (!out) return;
  std::string text(helpers::trim(*out));
  json::OrderedJson doc = json::OrderedJson::object();
  if (!text.empty()) {
    auto parsed = json::parse_ordered(text);
    if (!parsed || !parsed->is_object()) return;
    doc = std::move(*parsed);
  }
  json::OrderedJson allow = doc.contains("allow") && doc["allow"].is_array() ? doc["allow"] : json::OrderedJson::array();
  for (const auto& r : allow)
    if (r.is_string() && r.get<std::string>() == rule) return;
  allow.push_back(std::string(rule));
  doc["allow"] = std::move(allow);
  (void)sandbox.write_file(path, json::dump_pretty(doc) + "\n");
}

}  // namespace velk::code::agent
