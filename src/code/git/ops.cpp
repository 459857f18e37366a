// The git methods of the code command: the folder check, one script per method, strict or plain
// runs, and the file-list event after a change.
#include <fmt/format.h>

#include "code/git/git.hpp"
#include "code/mod/paths.hpp"
#include "code/mod/project.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/store.hpp"
#include "code/mod/trust.hpp"
#include "code/tools/output_lines.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "settings/app_settings.hpp"
#include "util/log.hpp"

namespace velk::code::git {
namespace {

using helpers::shell_quote;

// git's own way of writing its configuration renames a new file over the old, which would take
// away the sandbox's read-only binds of it for a moment; the window's changes write it in place
// instead, from a copy in a folder of the call's own ($VELK_PRIVATE, where the settings are
// writable). Elsewhere plain "git config".
constexpr std::string_view kConfigInPlace =
    "velk_git_config() {\n"
    "  [ -n \"$VELK_PRIVATE\" ] || { git config \"$@\"; return; }\n"
    "  velk_c=$(git rev-parse --git-path config) && velk_t=$(mktemp \"$VELK_PRIVATE/config.XXXXXX\") || return 1\n"
    "  cat -- \"$velk_c\" > \"$velk_t\" && git config --file \"$velk_t\" \"$@\"\n"
    "  velk_r=$?\n"
    "  [ \"$velk_r\" -ne 0 ] || cat -- \"$velk_t\" > \"$velk_c\" || velk_r=1\n"
    "  rm -f -- \"$velk_t\"\n"
    "  return \"$velk_r\"\n"
    "}\n";

// The exit of a look the git guard refused (the shell's "cannot run"; git itself never ends so).
constexpr int kGuardRefusedExit = 126;

struct Op {
  const GitContext& ctx;
  const Json& params;
  std::string folder_given;  // "folder" exactly as sent (the files event carries it)
  std::string path;          // "/home/velk/code/<name>"
  settings::AppSettings settings;
  std::string p;  // the prologue
  // The call changes the repository. Its git runs in a container of its own with a task's reach
  // (whatever it starts, a hook the user trusted, a transport's or a merge driver's program, can
  // write no project's git settings, this one's included, nor the home's); the settings VELK
  // itself writes (an identity, an upstream, a remote) are written by a call of their own where
  // they are writable, which runs nothing but git config.
  bool writes = false;

  std::string text(std::string_view key) const {
    if (!params.is_object()) return {};
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  std::optional<std::string> text_given(std::string_view key) const {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  bool on(std::string_view key) const {
    if (!params.is_object()) return false;
    auto it = params.find(key);
    return it != params.end() && it->is_boolean() && it->get<bool>();
  }
  // The author's name and address where the repository has none, written in place.
  std::string identity() const {
    std::string_view name = helpers::trim(settings.user_name);
    return "git config user.name >/dev/null 2>&1 || velk_git_config user.name " +
           shell_quote(name.empty() ? std::string_view("VELK") : name) +
           "; git config user.email >/dev/null 2>&1 || velk_git_config user.email velk@sandbox.local\n";
  }
  // Scripts that only look (the prologue already keeps the repository's programs from running).
  // Where the guard refused the repository, the call says why rather than what a git that did not
  // start would seem to say ("not a repository").
  std::string look() const {
    return p + git_guard_lines({}, true) + "[ -z \"$velk_grefuse\" ] || { printf '%s\\n' " + shell_quote(refused_text()) +
           " >&2; exit " + std::to_string(kGuardRefusedExit) + "; }\n";
  }
  // The guard's own words are git's (a settings key with no section); the window says them in the
  // user's language.
  static std::string refused_text() {
    return std::string(i18n::pick(
        "VELK keeps git from running here: a path of this repository holds a line break, a quote or a backslash",
        "VELK lässt Git hier nicht laufen: ein Pfad dieses Repositorys enthält einen Zeilenumbruch, ein Anführungszeichen oder einen Backslash",
        "VELK impide que git se ejecute aquí: una ruta de este repositorio contiene un salto de línea, una comilla o una barra invertida"));
  }
  // A look whose answer is read leniently (an empty log, no remotes) still fails where the guard
  // refused the repository, so no list of it passes for an empty one.
  std::expected<ShellOutput, std::string> looked(const std::string& script, std::uint32_t secs) const {
    ShellOutput out = plain(script, secs);
    if (out.code == kGuardRefusedExit) return std::unexpected(script_error_text(out));
    return out;
  }

  std::expected<std::string, std::string> strict(const std::string& script, std::uint32_t secs) const {
    ShellOutput out = plain(script, secs);
    if (out.code == 0) return std::move(out.out);
    return std::unexpected(script_error_text(out));
  }
  // A call that looks runs as the window's looks do; one that changes the repository with a task's
  // reach, once the project's settings are read-only (else it does not run).
  ShellOutput plain(const std::string& script, std::uint32_t secs, const ScriptEnv& env = {}) const {
    if (!writes) return noted(ctx.sandbox->run(script, secs, env));
    if (auto kept = ctx.sandbox->keep_git_settings(path); !kept) return ShellOutput{{}, unkept_text(kept.error()), 0, 1};
    return noted(ctx.sandbox->run_as_task(script, secs, env));
  }
  // A settings file that is no plain file fails the whole call (see kNotAFileExit).
  mutable std::string refused{};
  ShellOutput noted(ShellOutput out) const {
    if (out.code == kNotAFileExit && refused.empty()) refused = script_error_text(out);
    return out;
  }
  // VELK's own settings lines (`velk_git_config` only, which runs no program): where the settings
  // are writable, written in place.
  std::expected<std::string, std::string> write_settings(const std::string& lines, std::uint32_t secs = 30) const {
    ShellOutput out = ctx.sandbox->run_git_writable(p + std::string(kConfigInPlace) + lines, secs, {});
    if (out.code == 0) return std::move(out.out);
    return std::unexpected(script_error_text(out));
  }
  static std::string unkept_text(const std::string& why) {
    return fmt::format(fmt::runtime(i18n::pick(
                           "The project's git settings cannot be kept read-only, so its git does not run: {}",
                           "Die Git-Einstellungen des Projekts lassen sich nicht schreibgeschützt halten, daher läuft sein Git nicht: {}",
                           "La configuración de git del proyecto no puede mantenerse de solo lectura, así que su git no se ejecuta: {}")),
                       why);
  }
  void notify() const {
    if (ctx.files_changed)
      ctx.files_changed(folder_given);
    else
      emit_files_event(folder_given);
  }
};

Json ok() { return Json{{"ok", true}}; }

std::string bad_branch() { return "bad branch name"; }

std::string no_message_text() {
  return std::string(i18n::pick("A commit needs a message.", "Ein Commit braucht eine Nachricht.",
                                "Un commit necesita un mensaje."));
}

std::string remote_refused_text() {
  return std::string(i18n::pick("Only https:// or git@ addresses.", "Nur https://- oder git@-Adressen.",
                                "Solo direcciones https:// o git@."));
}

std::string auth_hint() {
  return std::string(i18n::pick(
      "\n\nAdd a GitHub token with the \"Contents: read and write\" permission under Settings → AI → Provider keys (GitHub), "
      "or sign in with `gh auth login` in the terminal.",
      "\n\nHinterlege unter Einstellungen → KI → Anbieter-Schlüssel (GitHub) einen Token mit der Berechtigung „Contents: Read and "
      "write“ oder melde dich im Terminal mit `gh auth login` an.",
      "\n\nAñade en Ajustes → IA → Claves de proveedores (GitHub) un token con el permiso «Contents: read and write», o inicia "
      "sesión en la terminal con `gh auth login`."));
}

Result status(const Op& op) {
  auto out = op.strict(op.look() +
                           "git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo '@@NOREPO'; exit 0; }\n"
                           "git status --porcelain=v2 -b --untracked-files=all 2>&1 | head -3000",
                       30);
  if (!out) return std::unexpected(out.error());
  if (out->starts_with("@@NOREPO")) return Json{{"repo", false}};
  return parse_status(*out);
}

Result log(const Op& op) {
  std::uint64_t n = 60;
  if (op.params.is_object()) {
    auto it = op.params.find("limit");
    if (it != op.params.end() && it->is_number_unsigned()) {
      n = std::min<std::uint64_t>(it->get<std::uint64_t>(), 500);
    } else if (it != op.params.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      n = std::min<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()), 500);
    }
  }
  auto out = op.looked(op.look() + fmt::format("git log -n {} --date=iso-strict "
                                               "--format='%H%x1f%h%x1f%an%x1f%ad%x1f%D%x1f%s' 2>/dev/null",
                                               n),
                       30);
  if (!out) return std::unexpected(out.error());
  Json list = Json::array();
  for (std::string_view line : helpers::split_lines(out->out)) {
    if (auto e = tools::parse_log_line(line)) list.push_back(json::to_free(json::to_value(*e)));
  }
  return list;
}

Result branches(const Op& op) {
  auto out = op.looked(op.look() +
                           "git branch -a --format='%(HEAD)%09%(refname:short)%09%(upstream:short)%09"
                           "%(committerdate:unix)' 2>/dev/null",
                       30);
  if (!out) return std::unexpected(out.error());
  Json list = Json::array();
  for (std::string_view line : helpers::split_lines(out->out)) {
    if (auto b = tools::parse_branch_line(line)) list.push_back(json::to_free(json::to_value(*b)));
  }
  return list;
}

Result diff(const Op& op) {
  std::string path = op.text("path");
  std::string q;
  if (!path.empty()) {
    // The path must stay in the project; the script uses it as sent.
    if (auto inside = resolve_in_folder(op.path, path); !inside) return std::unexpected(inside.error());
    q = shell_quote(path);
  }
  std::string script = op.look();
  const std::string kFlags = " --no-color --no-ext-diff --no-textconv";
  if (op.on("staged")) {
    script += "git diff --cached" + kFlags + (q.empty() ? std::string() : " -- " + q);
  } else if (!q.empty()) {
    script += "if git ls-files --error-unmatch -- " + q + " >/dev/null 2>&1; then git diff" + kFlags + " -- " + q +
              "; else git diff" + kFlags + " --no-index /dev/null " + q + "; fi; true";
  } else {
    script += "git diff" + kFlags;
  }
  auto out = op.looked(script, 60);
  if (!out) return std::unexpected(out.error());
  return Json{{"diff", tools::cut_middle(out->out, 400000)}};
}

Result show(const Op& op) {
  std::string rev = op.text_given("rev").value_or("HEAD");
  // A revision that begins with "-" would be read as an option.
  if (!valid_rev(rev) || rev.starts_with('-')) return std::unexpected("bad revision");
  std::string q = shell_quote(rev);
  auto out = op.strict(op.look() + "git rev-parse --verify --end-of-options " + q +
                           " >/dev/null || exit 1\n"
                           "git show --no-color --no-ext-diff --no-textconv --stat --patch " +
                           q + " -- | head -c 400000",
                       60);
  if (!out) return std::unexpected(out.error());
  return Json{{"diff", *out}};
}

Result file_at(const Op& op) {
  std::string path = op.text("path");
  if (auto inside = resolve_in_folder(op.path, path); !inside) return std::unexpected(inside.error());
  std::string spec = shell_quote("HEAD:" + path);
  auto out = op.looked(op.look() + "git cat-file -e " + spec + " 2>/dev/null || exit 1\ngit show " + spec +
                           " 2>/dev/null | head -c 4000000",
                       30);
  if (!out) return std::unexpected(out.error());
  return Json{{"content", out->code == 0 ? out->out : std::string()}, {"exists", out->code == 0}};
}

Result init(const Op& op) {
  // git init runs no program of a repository's (no user or system settings, the built-in
  // templates' hooks are samples); it makes the settings, so it is VELK's own settings call.
  auto out = op.write_settings("git init -q -b main 2>/dev/null || git init -q\n" + op.identity(), 30);
  if (!out) return std::unexpected(out.error());
  op.notify();
  return ok();
}

Result stage(const Op& op, bool unstage) {
  std::string x = quote_paths(op.params);
  if (x.empty()) x = ".";
  std::string script = op.p + (unstage ? "git reset -q -- " + x + " 2>/dev/null || git rm -q --cached -r -- " + x
                                       : "git add -A -- " + x);
  auto out = op.strict(script, 60);
  if (!out) return std::unexpected(out.error());
  op.notify();
  return ok();
}

std::expected<std::string, std::string> hooks_line(const Op& op, const std::vector<std::string_view>& names);

Result discard(const Op& op) {
  // Every path must lie in the project, absolute ones included; one that does not refuses the lot.
  if (op.params.is_object() && op.params.contains("paths") && op.params["paths"].is_array()) {
    for (const Json& p : op.params["paths"]) {
      if (!p.is_string()) continue;
      const std::string& text = p.get_ref<const std::string&>();
      if (text.find("..") != std::string::npos) continue;
      if (auto inside = resolve_in_folder(op.path, text); !inside) return std::unexpected(inside.error());
    }
  }
  std::string x = quote_paths(op.params);
  if (x.empty()) return std::unexpected("no paths");
  // Links could still lead out of the folder: each path is checked once more where it really is.
  // Putting a tracked file back starts the post-checkout hook.
  auto hooks = hooks_line(op, {"post-checkout"});
  if (!hooks) return std::unexpected(hooks.error());
  std::string script = op.p + *hooks +
                       "root=$(pwd -P)\n"
                       "for f in " +
                       x +
                       "; do case \"$(realpath -m -- \"$f\")\" in \"$root\"/*) ;; *) echo \"Only paths inside the "
                       "folder.\" >&2; exit 1;; esac; done\n"
                       "for f in " +
                       x +
                       "; do if git ls-files --error-unmatch -- \"$f\" >/dev/null 2>&1; then git checkout -q -- "
                       "\"$f\"; else rm -rf -- \"$f\"; fi; done";
  auto out = op.strict(script, 60);
  if (!out) return std::unexpected(out.error());
  op.notify();
  return ok();
}

// The hooks of the repository that a step would start: the hooks folder its own configuration
// names, and each executable hook of `names` there with the digest of its content.
struct RepoHooks {
  std::string dir;
  std::vector<std::string> found;  // "<name> <sha-256>"
};

RepoHooks repository_hooks(const Op& op, const std::vector<std::string_view>& names) {
  std::string script = "cd " + shell_quote(op.path) + " 2>/dev/null || exit 0\n" + std::string(kRepositorySettingsOnly) +
                       not_a_file_lines() + "d=$(git -c core.fsmonitor=false rev-parse --path-format=absolute --git-path hooks 2>/dev/null) "
                       "|| exit 0\nprintf '%s\\n' \"$d\"\nfor h in";
  for (auto n : names) script += " " + std::string(n);
  script += "; do [ -f \"$d/$h\" ] && [ -x \"$d/$h\" ] && printf '%s %s\\n' \"$h\" \"$(sha256sum < \"$d/$h\" | cut -c1-64)\"; "
            "done; true\n";
  RepoHooks hooks;
  const ShellOutput out = op.ctx.sandbox->run(script, 30, {});
  auto lines = helpers::split_lines(out.out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) hooks.dir = std::string(helpers::trim(lines[i]));
    else if (!helpers::trim(lines[i]).empty()) hooks.found.emplace_back(helpers::trim(lines[i]));
  }
  return hooks;
}

// Whether a step that would start the repository's hooks runs them. The guard keeps hooks off;
// they run on the user's word for exactly these hooks, recorded with the folder's trust ("hooks":
// "run" records it) or, with "hooks": "off", the step goes on without them. With neither, the
// step asks: it fails with the code git_hooks and the hooks' names. Answers the line that turns
// the repository's hooks back on, or nothing.
std::expected<std::string, std::string> hooks_line(const Op& op, const std::vector<std::string_view>& names) {
  const RepoHooks hooks = repository_hooks(op, names);
  const std::string choice = op.text("hooks");
  if (hooks.found.empty() || choice == "off") return std::string();
  std::string fingerprint = hooks.dir + "\n", listed;
  for (const auto& h : hooks.found) {
    fingerprint += h + "\n";
    listed += (listed.empty() ? "" : ", ") + h.substr(0, h.find(' '));
  }
  const std::string key = "git-hooks:" + trust_digest(fingerprint);
  bool run = choice == "run";
  if (run && !op.ctx.trust_file.empty()) record_trust_decision(op.ctx.trust_file, op.path, key, true);
  if (!run && !op.ctx.trust_file.empty()) {
    auto entry = trust_entry_for(op.ctx.trust_file, op.path);
    run = entry && std::find(entry->ok.begin(), entry->ok.end(), key) != entry->ok.end();
  }
  if (!run) {
    return std::unexpected("git_hooks\n" +
                           fmt::format(fmt::runtime(i18n::pick(
                                           "This repository's hooks would run now: {}. Run them, or go on without them?",
                                           "Jetzt würden die Hooks dieses Repositorys laufen: {}. Ausführen oder ohne sie weitermachen?",
                                           "Ahora se ejecutarían los hooks de este repositorio: {}. ¿Ejecutarlos o seguir sin ellos?")),
                                       listed));
  }
  return "velk_gc core.hooksPath " + shell_quote(hooks.dir) + "\n";
}

// The hooks each step can start besides the ones named where the step is built.
const std::vector<std::string_view> kMergeHooks = {"pre-merge-commit", "prepare-commit-msg",    "commit-msg",
                                                   "post-merge",       "reference-transaction", "pre-auto-gc"};
const std::vector<std::string_view> kPullHooks = {"pre-merge-commit", "prepare-commit-msg", "commit-msg",
                                                  "post-merge",       "pre-rebase",         "post-rewrite",
                                                  "post-checkout",    "reference-transaction", "pre-auto-gc"};
const std::vector<std::string_view> kCheckoutHooks = {"post-checkout", "reference-transaction"};
const std::vector<std::string_view> kRefHooks = {"reference-transaction"};

Result commit(const Op& op) {
  std::string message(helpers::trim(op.text("message")));
  if (message.empty()) return std::unexpected(no_message_text());
  std::string staging = op.on("all") ? "git add -A\n" : "";
  std::string amend = op.on("amend") ? " --amend" : "";
  if (op.settings.commit_coauthor) message = coauthor_trailer(message);
  if (has_msg_marker(message)) return std::unexpected("The commit message may not contain the line VELK_MSG.");
  auto hooks = hooks_line(op, {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "post-rewrite",
                               "reference-transaction", "pre-auto-gc"});
  if (!hooks) return std::unexpected(hooks.error());
  if (auto named = op.write_settings(op.identity()); !named) return std::unexpected(named.error());
  std::string script = op.p + *hooks + staging + "git commit -q" + amend + " -F - <<'VELK_MSG' || exit $?\n" + message +
                       "\nVELK_MSG\ngit log -1 --format='%h %s'";
  auto out = op.strict(script, 60);
  if (!out) return std::unexpected(error_message(out.error()));
  op.notify();
  return Json{{"commit", std::string(helpers::trim(*out))}};
}

Result checkout(const Op& op) {
  std::string branch(helpers::trim(op.text("branch")));
  if (branch.empty() || branch.starts_with('-') || branch.find("..") != std::string::npos ||
      branch.find(' ') != std::string::npos)
    return std::unexpected(bad_branch());
  auto hooks = hooks_line(op, kCheckoutHooks);
  if (!hooks) return std::unexpected(hooks.error());
  std::string script = op.p + *hooks;
  if (!op.on("create") && branch.starts_with("origin/")) {
    std::string local = branch.substr(7);
    // The branch made here follows the remote's, set by VELK's own settings call afterwards.
    script += "git checkout -q " + shell_quote(local) + " 2>/dev/null && exit 0\ngit checkout -q --no-track -b " +
              shell_quote(local) + " " + shell_quote(branch) + " || exit $?\necho VELK_TRACK";
  } else {
    script += "git checkout -q " + std::string(op.on("create") ? "-b " : "") + shell_quote(branch);
  }
  auto out = op.strict(script, 60);
  if (!out) return std::unexpected(out.error());
  if (!op.on("create") && branch.starts_with("origin/") && out->find("VELK_TRACK") != std::string::npos) {
    const std::string local = branch.substr(7);
    auto tracked = op.write_settings("velk_git_config " + shell_quote("branch." + local + ".remote") + " origin && velk_git_config " +
                               shell_quote("branch." + local + ".merge") + " " + shell_quote("refs/heads/" + local));
    if (!tracked) return std::unexpected(tracked.error());
  }
  op.notify();
  return ok();
}

Result delete_branch(const Op& op) {
  std::string branch(helpers::trim(op.text("branch")));
  if (branch.empty() || branch.starts_with('-')) return std::unexpected(bad_branch());
  auto hooks = hooks_line(op, kRefHooks);
  if (!hooks) return std::unexpected(hooks.error());
  // As "git branch -d" (-D with force) does, with the branch's settings taken out in place.
  const std::string q = shell_quote(branch);
  std::string script = op.p + *hooks + "git rev-parse -q --verify " + shell_quote("refs/heads/" + branch) +
                       " >/dev/null || { echo \"error: branch '\"" + q + "\"' not found\" >&2; exit 1; }\n"
                       "[ \"$(git symbolic-ref -q --short HEAD)\" != " + q + " ] || { echo \"error: cannot delete the "
                       "branch that is checked out\" >&2; exit 1; }\n";
  if (!op.on("force")) {
    script += "u=$(git rev-parse -q --verify " + shell_quote(branch + "@{upstream}") + " 2>/dev/null || echo HEAD)\n"
              "git merge-base --is-ancestor " + shell_quote("refs/heads/" + branch) + " \"$u\" || { echo \"error: the "
              "branch '\"" + q + "\"' is not fully merged\" >&2; exit 1; }\n";
  }
  script += "git update-ref -d " + shell_quote("refs/heads/" + branch);
  auto out = op.strict(script, 30);
  if (!out) return std::unexpected(out.error());
  // A branch without settings has no section to take out: that answer is no failure.
  (void)op.write_settings("velk_git_config --remove-section " + shell_quote("branch." + branch) + " 2>/dev/null; true");
  return ok();
}

Result merge(const Op& op) {
  std::string branch(helpers::trim(op.text("branch")));
  if (branch.empty() || branch.starts_with('-')) return std::unexpected(bad_branch());
  auto hooks = hooks_line(op, kMergeHooks);
  if (!hooks) return std::unexpected(hooks.error());
  if (auto named = op.write_settings(op.identity()); !named) return std::unexpected(named.error());
  auto out = op.strict(op.p + *hooks + "git merge --no-edit " + shell_quote(branch) + " 2>&1", 120);
  if (!out) return std::unexpected(out.error());
  op.notify();
  return Json{{"output", *out}};
}

Result stash(const Op& op) {
  std::string which = op.text_given("op").value_or("push");
  std::string line;
  if (which == "pop")
    line = "git stash pop 2>&1";
  else if (which == "list")
    line = "git stash list 2>&1";
  else if (which == "drop")
    line = "git stash drop 2>&1";
  else if (which == "push")
    line = "git stash push -u -m " + shell_quote(op.text_given("message").value_or("VELK")) + " 2>&1";
  else
    return std::unexpected("unknown op");
  std::string hooks;
  if (which != "list") {
    auto asked = hooks_line(op, kCheckoutHooks);
    if (!asked) return std::unexpected(asked.error());
    hooks = *asked;
  }
  auto out = op.strict(op.p + hooks + line, 60);
  if (!out) return std::unexpected(out.error());
  op.notify();
  return Json{{"output", *out}};
}

Result remotes(const Op& op) {
  auto out = op.looked(op.look() + "git remote -v 2>/dev/null | awk '$3==\"(push)\"{print $1\"\\t\"$2}'", 30);
  if (!out) return std::unexpected(out.error());
  return remote_list(out->out);
}

Result set_remote(const Op& op) {
  std::string url(helpers::trim(op.text("url")));
  std::string name = op.text("name");
  if (name.empty()) name = "origin";
  if (!(url.starts_with("https://") || url.starts_with("git@")) || !is_plain_name(name))
    return std::unexpected(remote_refused_text());
  std::string q = shell_quote(url);
  // As "git remote set-url" or "git remote add" do, written in place.
  auto out = op.write_settings("if git remote get-url " + name + " >/dev/null 2>&1; then velk_git_config remote." + name +
                           ".url " + q + "; else velk_git_config remote." + name + ".url " + q +
                           " && velk_git_config remote." + name + ".fetch " +
                           shell_quote("+refs/heads/*:refs/remotes/" + name + "/*") + "; fi",
                       30);
  if (!out) return std::unexpected(out.error());
  return ok();
}

Result remote_op(const Op& op, std::string_view method) {
  ShellOutput address = op.ctx.sandbox->run(op.look() + "git remote get-url origin 2>/dev/null", 20, {});
  std::string remote(helpers::trim(address.out));
  std::string credentials = credential_helper(op.settings.api_keys.github, remote);
  std::string command;
  if (credentials.empty()) {
    // With the GitHub key in the environment the credential lines keep hooks off, so no program
    // of the repository sees it; without it the step starts the repository's hooks on the user's
    // word only.
    auto hooks = method == "git_push"   ? hooks_line(op, {"pre-push", "reference-transaction"})
                 : method == "git_pull" ? hooks_line(op, kPullHooks)
                                        : hooks_line(op, kRefHooks);
    if (!hooks) return std::unexpected(hooks.error());
    command = *hooks;
  }
  if (method == "git_push") {
    // As "git push -u": once the push went through, the branch follows the remote's (set in place).
    command += std::string("b=$(git rev-parse --abbrev-ref HEAD)\ngit push") + (op.on("force") ? " --force-with-lease" : "") +
               " origin \"$b\" 2>&1";
  } else if (method == "git_pull") {
    if (auto named = op.write_settings(op.identity()); !named) return std::unexpected(named.error());
    command += "git pull --no-edit --ff 2>&1";
  } else {
    command += "git fetch --all --prune 2>&1";
  }
  ShellOutput out = op.plain(op.p + credentials + command, 300, credential_env(op.settings.api_keys.github, remote));
  if (out.code == 0 && method == "git_push") {
    // As "git push -u": once the push went through, the branch follows the remote's, written by
    // VELK's own settings call (the push's programs could not).
    auto upstream = op.write_settings(
        "b=$(git rev-parse --abbrev-ref HEAD) || exit 1\n"
        "{ [ \"$(git config \"branch.$b.remote\")\" = origin ] || velk_git_config \"branch.$b.remote\" origin; } && "
        "{ [ \"$(git config \"branch.$b.merge\")\" = \"refs/heads/$b\" ] || velk_git_config \"branch.$b.merge\" \"refs/heads/$b\"; }");
    if (!upstream) util::logf("CODE", "Upstream nach dem Push nicht gesetzt: {}", upstream.error());
  }
  op.notify();
  if (out.code == 0) return Json{{"output", tools::strip_ansi(helpers::trim(out.out))}};
  std::string text = out.out + out.err;
  if (classify_error(text) == "git_no_auth") text += auth_hint();
  return std::unexpected(error_message(text));
}

Result check(const Op& op) {
  auto looked = op.looked(
      op.look() +
          "git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo 'REPO 0'; exit 0; }\n"
          "echo 'REPO 1'\n"
          "echo \"BRANCH $(git symbolic-ref -q --short HEAD || echo -)\"\n"
          "echo \"REMOTE $(git remote get-url origin 2>/dev/null || echo -)\"\n"
          "echo \"UPSTREAM $(git rev-parse --abbrev-ref --symbolic-full-name @{u} 2>/dev/null || echo -)\"\n"
          "echo \"AB $(git rev-list --left-right --count HEAD...@{u} 2>/dev/null || echo '0 0')\"\n"
          "echo \"CHANGES $(git status --porcelain 2>/dev/null | wc -l)\"\n"
          "echo \"CONFLICTS $(git diff --name-only --diff-filter=U 2>/dev/null | wc -l)\"\n"
          "echo \"NAME $(git config user.name >/dev/null && git config user.email >/dev/null && echo 1 || echo 0)\"\n"
          "echo \"COMMITS $(git rev-list -n 1 --all 2>/dev/null | wc -l)\"\n",
      30);
  if (!looked) return std::unexpected(looked.error());
  const ShellOutput& out = *looked;
  if (line_value(out.out, "REPO") != "1") return Json{{"repo", false}, {"missing", Json::array({"git_no_repo"})}};
  std::string branch = line_value(out.out, "BRANCH");
  std::string remote = line_value(out.out, "REMOTE");
  if (remote == "-") remote.clear();
  std::string upstream = line_value(out.out, "UPSTREAM");
  if (upstream == "-") upstream.clear();
  auto ab = ahead_behind(line_value(out.out, "AB"));
  std::int64_t ahead = ab.size() > 0 ? ab[0] : 0;
  std::int64_t behind = ab.size() > 1 ? ab[1] : 0;
  auto one = [&](std::string_view key) {
    auto n = ahead_behind(line_value(out.out, key));
    return n.size() == 1 ? n[0] : 0;
  };
  std::int64_t changes = one("CHANGES");
  std::int64_t conflicts = one("CONFLICTS");
  std::string auth;
  std::string token(helpers::trim(op.settings.api_keys.github));
  if (remote.empty()) {
    auth = "none";
  } else if (!is_github_https(remote)) {
    auth = "unknown";
  } else if (token.empty()) {
    auth = "missing";
  } else {
    ShellOutput login = op.plain(op.p + credential_helper(token, remote) +
                                     "timeout 20 git ls-remote --heads origin >/dev/null 2>&1 && echo OK",
                                 30, credential_env(token, remote));
    auth = login.out.find("OK") != std::string::npos ? "ok" : "failed";
  }
  Json missing = Json::array();
  if (remote.empty()) missing.push_back("git_no_remote");
  if (auth == "failed" || auth == "missing") missing.push_back("git_no_auth");
  if (line_value(out.out, "NAME") != "1" && helpers::trim(op.settings.user_name).empty())
    missing.push_back("git_no_identity");
  if (conflicts > 0) missing.push_back("git_conflict");
  if (branch == "-") missing.push_back("git_detached");
  if (behind > 0) missing.push_back("git_behind");
  return Json{{"repo", true},         {"branch", branch},       {"remote", remote},
              {"upstream", upstream}, {"ahead", ahead},         {"behind", behind},
              {"changes", changes},   {"conflicts", conflicts}, {"auth", auth},
              {"has_commits", line_value(out.out, "COMMITS") != "0"}, {"missing", std::move(missing)}};
}

}  // namespace

static Result dispatch(const Op& op, std::string_view method);

Result run_op(const GitContext& context, std::string_view method, const Json& params) {
  std::string given;
  if (params.is_object()) {
    auto it = params.find("folder");
    if (it != params.end() && it->is_string()) given = it->get<std::string>();
  }
  auto name = valid_folder_name(given);
  if (!name) return std::unexpected(name.error());
  if (!context.sandbox) return std::unexpected(no_sandbox_text());
  Op op{context, params, given, std::string(kCodeRoot) + "/" + *name,
        context.settings ? context.settings() : settings::AppSettings{}, {}};
  op.p = prologue(op.path);
  // A call that writes is the user's own: its git runs with a task's reach, VELK's own settings
  // lines where they are writable, and afterwards what it made of them (a remote, an upstream, a
  // new repository) is read-only for every task.
  const bool looks = method == "git_status" || method == "git_log" || method == "git_branches" || method == "git_diff" ||
                     method == "git_show" || method == "git_file_at" || method == "git_remote" || method == "git_check";
  op.writes = !looks;
  struct KeepAfter {
    Sandbox* sandbox;
    std::string project;
    ~KeepAfter() {
      if (!sandbox) return;
      if (auto kept = sandbox->keep_git_settings(project); !kept)
        util::logf("CODE", "git-Einstellungen von {} nach dem eigenen Aufruf nicht geschützt: {}", project, kept.error());
    }
  } keep_after{op.writes ? context.sandbox.get() : nullptr, op.path};

  Result result = dispatch(op, method);
  if (!op.refused.empty()) return std::unexpected(op.refused);
  return result;
}

static Result dispatch(const Op& op, std::string_view method) {
  if (method == "git_status") return status(op);
  if (method == "git_log") return log(op);
  if (method == "git_branches") return branches(op);
  if (method == "git_diff") return diff(op);
  if (method == "git_show") return show(op);
  if (method == "git_file_at") return file_at(op);
  if (method == "git_init") return init(op);
  if (method == "git_stage") return stage(op, false);
  if (method == "git_unstage") return stage(op, true);
  if (method == "git_discard") return discard(op);
  if (method == "git_commit") return commit(op);
  if (method == "git_checkout") return checkout(op);
  if (method == "git_delete_branch") return delete_branch(op);
  if (method == "git_merge") return merge(op);
  if (method == "git_stash") return stash(op);
  if (method == "git_remote") return remotes(op);
  if (method == "git_set_remote") return set_remote(op);
  if (method == "git_push" || method == "git_pull" || method == "git_fetch") return remote_op(op, method);
  if (method == "git_check") return check(op);
  return std::unexpected("unknown method '" + std::string(method) + "'");
}

}  // namespace velk::code::git
