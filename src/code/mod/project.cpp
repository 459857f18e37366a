#include "code/mod/project.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "code/mod/paths.hpp"
#include "code/mod/results.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/settings_pipes.hpp"
#include "code/mod/store.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"

namespace velk::code {
namespace {

using helpers::shell_quote;

// A decimal number with an optional sign ("+" only for unsigned); none when anything else.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  text = helpers::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

constexpr std::string_view kPythonTemplate =
    "[ -f main.py ] || printf 'def main():\\n    print(\"Hello from VELK Code\")\\n\\n\\nif __name__ == "
    "\"__main__\":\\n    main()\\n' > main.py\n"
    "printf '__pycache__/\\n.venv/\\n' > .gitignore\n";

constexpr std::string_view kNodeTemplate =
    "[ -f package.json ] || cat > package.json <<'EOF'\n"
    "{\n"
    "  \"name\": \"app\",\n"
    "  \"version\": \"1.0.0\",\n"
    "  \"type\": \"module\",\n"
    "  \"scripts\": { \"start\": \"node index.js\", \"test\": \"node --test\" }\n"
    "}\n"
    "EOF\n"
    "[ -f index.js ] || echo 'console.log(\"Hello from VELK Code\");' > index.js\n"
    "printf 'node_modules/\\n' > .gitignore\n";

constexpr std::string_view kWebTemplate =
    "[ -f index.html ] || cat > index.html <<'EOF'\n"
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>App</title><link rel=\"stylesheet\" href=\"style.css\"></head>\n"
    "<body><h1>Hello from VELK Code</h1><script src=\"app.js\"></script></body>\n"
    "</html>\n"
    "EOF\n"
    "[ -f style.css ] || echo 'body { font-family: system-ui, sans-serif; margin: 2rem; }' > style.css\n"
    "[ -f app.js ] || echo '// app' > app.js\n";

}  // namespace

std::string folder_listing_script() {
  // Each folder in a subshell of its own: git there runs none of that repository's programs, and
  // none at all where a settings file it would read is a pipe (which would hold the whole list).
  return "mkdir -p /home/velk/code; cd /home/velk/code || exit 0\n"
         "for d in */; do [ -d \"$d\" ] || continue; n=${d%/}; (b=''; c=0\n"
         "if [ -d \"$n/.git\" ] && (cd \"$n\" || exit 1\n" + settings_pipe_lines() +
         "[ -z \"$velk_nf\" ]); then\n" +
         git_guard_lines({"-C \"$n\""}, true) +
         "b=$(git -C \"$n\" symbolic-ref --short -q HEAD 2>/dev/null || git -C \"$n\" "
         "rev-parse --short HEAD 2>/dev/null); c=$(git -C \"$n\" status --porcelain 2>/dev/null | wc -l); fi\n"
         "m=$(stat -c %Y \"$n\" 2>/dev/null); printf '%s\\t%s\\t%s\\t%s\\n' \"$n\" \"$b\" \"$c\" \"$m\"); done";
}

std::vector<json::Json> parse_folder_listing(std::string_view output, const json::Json& summaries) {
  std::vector<json::Json> entries;
  for (std::string_view line : helpers::split_lines(output)) {
    auto fields = helpers::split_on(line, "\t");
    if (fields.size() < 4) continue;
    std::string name(fields[0]);
    std::string branch(fields[1]);
    std::uint32_t changes = parse_number<std::uint32_t>(fields[2]).value_or(0);
    std::int64_t mtime = parse_number<std::int64_t>(fields[3]).value_or(0);
    std::uint64_t sessions = 0;
    std::int64_t newest = 0;
    if (summaries.is_array()) {
      for (const json::Json& s : summaries) {
        auto folder = s.find("folder");
        if (folder == s.end() || !folder->is_string() || folder->get<std::string>() != name) continue;
        ++sessions;
        auto updated = s.find("updated");
        if (updated != s.end() && updated->is_number_integer() && !updated->is_number_unsigned()) {
          newest = std::max(newest, updated->get<std::int64_t>());
        } else if (updated != s.end() && updated->is_number_unsigned() &&
                   updated->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
          newest = std::max(newest, static_cast<std::int64_t>(updated->get<std::uint64_t>()));
        }
      }
    }
    std::int64_t millis = mtime > INT64_MAX / 1000 ? INT64_MAX : mtime < INT64_MIN / 1000 ? INT64_MIN : mtime * 1000;
    std::int64_t stamp = std::max(millis, newest);
    entries.push_back(json::Json{{"name", name},
                                 {"path", std::string(kCodeRoot) + "/" + name},
                                 {"branch", branch},
                                 {"git", !branch.empty()},
                                 {"changes", changes},
                                 {"updated", stamp},
                                 {"sessions", sessions}});
  }
  sort_folders(entries);
  return entries;
}

std::expected<json::Json, std::string> list_folders(Sandbox& sandbox, CodeStore& store) {
  auto output = sandbox_sh(sandbox, folder_listing_script(), 30);
  if (!output) return std::unexpected(output.error());
  json::Json list = json::Json::array();
  for (json::Json& entry : parse_folder_listing(*output, store.list())) list.push_back(std::move(entry));
  return list;
}

json::Json parse_command_lines(std::string_view output) {
  json::Json list = json::Json::array();
  for (std::string_view line : helpers::split_lines(output)) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = line.substr(0, tab);
    std::string_view rest = line.substr(tab + 1);
    auto tab2 = rest.find('\t');
    std::string_view file = rest.substr(0, tab2);
    std::string_view description;
    if (tab2 != std::string_view::npos) {
      description = rest.substr(tab2 + 1);
      while (description.starts_with('#')) description.remove_prefix(1);
      description = helpers::trim(description);
    }
    list.push_back(json::Json{{"name", name}, {"file", file}, {"description", description}});
  }
  return list;
}

json::Json list_custom_commands(Sandbox& sandbox, std::string_view project) {
  std::string p = shell_quote(project);
  std::string script = "for f in " + p + "/.velk/commands/*.md " + p +
                       "/.claude/commands/*.md /home/velk/.velk-code/commands/*.md; do [ -f \"$f\" ] || continue; "
                       "n=$(basename \"$f\" .md); d=$(grep -m1 -v '^\\s*$' \"$f\" | head -c 160); "
                       "printf '%s\\t%s\\t%s\\n' \"$n\" \"$f\" \"$d\"; done";
  auto output = sandbox_sh(sandbox, script, 15);
  if (!output) return json::Json::array();
  return parse_command_lines(*output);
}

std::string template_script(std::string_view name) {
  if (name == "python") return std::string(kPythonTemplate);
  if (name == "node") return std::string(kNodeTemplate);
  if (name == "web") return std::string(kWebTemplate);
  return {};
}

const std::vector<std::string_view>& template_names() {
  static const std::vector<std::string_view> names = {"python", "node", "web"};
  return names;
}

std::string git_identity_script(std::string_view user_name) {
  std::string_view name = helpers::trim(user_name);
  std::string quoted = shell_quote(name.empty() ? std::string_view("VELK") : name);
  return "git config user.name >/dev/null 2>&1 || git config user.name " + quoted +
         "; git config user.email >/dev/null 2>&1 || git config user.email velk@sandbox.local\n";
}

std::string_view github_credential_helper() {
  return "!f() { test \"$1\" = get || return 0; h=; p=; while IFS='=' read -r k v; do case \"$k\" in host) h=$v;; "
         "protocol) p=$v;; esac; done; [ \"$p\" = https ] && [ \"$h\" = github.com ] && [ -n \"$VELK_GIT_TOKEN\" ] && "
         "echo username=x-access-token && echo \"password=$VELK_GIT_TOKEN\"; }; f";
}

namespace {

std::mutex& looks_lock() {
  static std::mutex lock;
  return lock;
}

// The proofs of the guard's own recorded looks, newest first: a handful, one per repository with
// submodules the turns look at.
std::vector<std::string>& looks() {
  static std::vector<std::string> kept;
  return kept;
}

// A setting's name without a section: git refuses to start with it and names it, so it says why.
constexpr std::string_view kRefused =
    "VELK keeps git from running here: a path of this repository holds a line break, a quote or a backslash";

bool is_look_proof(std::string_view word) {
  return word.size() == 64 &&
         std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void remember_git_looks(std::string_view printed) {
  std::vector<std::string> fresh;
  for (std::string_view word : helpers::split_white_space(printed))
    if (is_look_proof(word) && std::find(fresh.begin(), fresh.end(), word) == fresh.end()) fresh.emplace_back(word);
  if (fresh.empty()) return;
  std::lock_guard lock(looks_lock());
  for (const std::string& old : looks())
    if (std::find(fresh.begin(), fresh.end(), old) == fresh.end() && fresh.size() < kKeptLooks) fresh.push_back(old);
  looks() = std::move(fresh);
}

void forget_git_looks() {
  std::lock_guard lock(looks_lock());
  looks().clear();
}

std::string git_guard_lines(const std::vector<std::string>& git_options, bool looking, bool record_look) {
  // Each setting is appended after those the environment already holds; names from the
  // repository's configuration are only ever expanded as values, never as shell text. A text
  // conversion becomes "cat", a diff driver's program plain "diff -u", a signature program the
  // system's own: the output keeps its form, only the repository's programs do not run.
  std::string out =
      "unset GIT_EXTERNAL_DIFF\n"
      "export GIT_PAGER=cat\n"
      "velk_gn=${GIT_CONFIG_COUNT:-0}\n"
      "velk_gc() { eval \"export GIT_CONFIG_KEY_$velk_gn=\\\"\\$1\\\" GIT_CONFIG_VALUE_$velk_gn=\\\"\\$2\\\"\"; "
      "velk_gn=$((velk_gn+1)); export GIT_CONFIG_COUNT=$velk_gn; }\n"
      "velk_gc core.fsmonitor false; velk_gc core.hooksPath /dev/null; velk_gc core.pager cat; "
      "velk_gc log.showSignature false\n"
      "while IFS= read -r velk_gk; do case \"$velk_gk\" in '') ;; velk-refuse) velk_grefuse=1; velk_gc \"$velk_grefused\" x;; 'velk-look '*) velk_glooks=\"$velk_glooks ${velk_gk#velk-look }\";; *.required) velk_gc \"$velk_gk\" false;; "
      "*.textconv) velk_gc \"$velk_gk\" cat;; "
      "diff.external|diff.*.command) velk_gc \"$velk_gk\" \"sh -c 'diff -u \\\"\\$2\\\" \\\"\\$5\\\"; exit 0' velk-diff\";; "
      "gpg.program) velk_gc \"$velk_gk\" gpg;; gpg.ssh.program) velk_gc \"$velk_gk\" ssh-keygen;; "
      "gpg.x509.program) velk_gc \"$velk_gk\" gpgsm;; "
      "*) velk_gc \"$velk_gk\" '';; esac; done <<VELK_GIT_PROGRAMS\n";
  std::string names =
      "filter\\..*\\.(clean|smudge|process|required)|diff\\.external|diff\\..*\\.(textconv|command)|gpg\\.(.*\\.)?program";
  if (looking) {
    // Only looking never needs the repository's transport helpers either (ls-remote, remote show).
    names += "|remote\\..*\\.(uploadpack|receivepack|vcs)|credential\\..*helper|core\\.(sshcommand|gitproxy|askpass)";
    // Only looking takes no lock either: a plain "git status" would otherwise write the index.
    out = "export GIT_ALLOW_PROTOCOL=\"${GIT_ALLOW_PROTOCOL:-file:git:ssh:http:https}\" GIT_OPTIONAL_LOCKS=0\n" + out;
    // ... and "git diff" refreshes the index on its own unless told not to.
    out.insert(out.find("velk_gc log.showSignature false"), "velk_gc diff.autoRefreshIndex false; ");
  }
  const std::string pattern = shell_quote("^(" + names + ")$");
  // A submodule's git runs with the same settings but reads its own configuration: the names of
  // every submodule's repository (absorbed under the modules folder, or a .git folder of its own)
  // are neutralised too. Their files are read by one git at once, each after two empty lines (a
  // line a file leaves open ends there); a file that includes others (any "include" in it) is read
  // alone with its includes, and when the one read fails every file is read alone, as git reads
  // it. So a project with many submodules costs a turn's start what one with a few costs.
  const std::string one_by_one = "while IFS= read -r velk_cf; do [ -n \"$velk_cf\" ] && "
                                 "git config --file \"$velk_cf\" --includes --name-only --get-regexp " +
                                 pattern + " 2>/dev/null; done";
  const std::string read_files =
      "velk_gread() { velk_gv=; velk_gi=; [ -n \"$1\" ] || return 0; "
      "case \"\n$1\n\" in *\"\nvelk-refuse\n\"*) echo velk-refuse;; esac; "
      "velk_gi=$(printf '%s\\n' \"$1\" | tr '\\n' '\\0' | xargs -0 -r grep -il include 2>/dev/null); "
      "velk_gp=$(printf '%s\\n' \"$1\" | tr '\\n' '\\0' | xargs -0 -r grep -iL include 2>/dev/null); "
      "velk_gv=$(printf '%s\\n' \"$velk_gp\" | tr '\\n' '\\0' | xargs -0 -r awk 'FNR==1{print \"\"; print \"\"} {print}' "
      "2>/dev/null | git config --file - --name-only --get-regexp " + pattern + " 2>/dev/null); "
      "[ \"$?\" -le 1 ] || velk_gv=$(printf '%s\\n' \"$velk_gp\" | " + one_by_one + "); "
      "[ -z \"$velk_gi\" ] || printf '%s\\n' \"$velk_gi\" | " + one_by_one + "; printf '%s\\n' \"$velk_gv\"; }\n";
  // The modules folder can hold some 1,500 folders (each submodule's objects, refs, logs, and a
  // submodule may be named like any of them), so finding its settings files costs more than the
  // rest of the guard. A look that records keeps, in a folder named by its proof, the paths of
  // every folder and settings file it walked; the proof is the digest of those entries' stamps
  // (kind, device, inode, change and modification times, size, path), taken as the walk meets
  // each entry, before reading it, with the names found. A later look stamps the same paths again
  // and uses the names kept only where the digest is one this program remembers: a folder made,
  // removed or renamed anywhere below changes its parent's change time, a settings file written
  // changes its own, so any change since is a different digest and a walk of its own. The change
  // time cannot be set back by a task; stamps younger than 3 s are never kept (a change in the same
  // clock tick would not show). Files that include others are read again every time. The folder
  // "g" + the repository's path below the kept one only saves stamping the looks of other
  // repositories (the proof covers the repository itself), and lets a new look of the same one
  // remove the ones it replaces.
  // A path git would write on two lines, or quote, cannot be read from the lists below: such a
  // repository gets a setting no git accepts, so every git of the line stops before it runs
  // anything.
  const std::string config_files = "\\( -name '*\n*' -printf 'velk-refuse\\n' -quit \\) -o -name config -type f -print";
  const std::string stamps = "'%y %D %i %C@ %T@ %s %p\\0'";
  // The proof is one digest of the names (each field ended by a NUL, which none holds) followed by
  // the stamps: one program hashes both, at every later look.
  const std::string proof = "printf '%s\\0' " + pattern + " \"$velk_gd\" \"$velk_gv\" \"$velk_gi\"";
  // A kept list read into a variable by the shell itself (no program started), lines joined as
  // "$(cat)" would give them.
  const std::string read_kept =
      "velk_gkept() { velk_gy=; velk_gz=; while IFS= read -r velk_gx || [ -n \"$velk_gx\" ]; do "
      "velk_gy=\"$velk_gy$velk_gz$velk_gx\"; velk_gz='\n'; done < \"$velk_gw/$1\"; eval \"$2=\\$velk_gy\"; } 2>/dev/null\n";
  const std::string submodules =
      read_files + read_kept +
      // One git for both folders; output that is not exactly two lines (a path holding a line
      // break, no work tree) is asked for again one by one, as git answers each alone.
      "velk_gsub() { velk_gd=$(\"$@\" rev-parse --path-format=absolute --git-common-dir --show-toplevel 2>/dev/null) && "
      "velk_top=${velk_gd#*\"\n\"} && [ \"$velk_top\" != \"$velk_gd\" ] && case $velk_top in *\"\n\"*) false;; esac && "
      "velk_gd=${velk_gd%%\"\n\"*} || { "
      "velk_gd=$(\"$@\" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) || return 0; "
      "velk_top=$(\"$@\" rev-parse --show-toplevel 2>/dev/null); }; "
      "case \"$velk_gd$velk_top\" in *\"\n\"*) echo velk-refuse; return 0;; esac; "
      "velk_gread \"$([ -n \"$velk_top\" ] && \"$@\" -c core.quotePath=false -C \"$velk_top\" ls-files -s 2>/dev/null | "
      "awk -F'\\t' '$1 ~ /^160000 /{print $2}' | while IFS= read -r velk_sp; do case $velk_sp in \\\"*) echo velk-refuse;; "
      "*) [ -d \"$velk_top/$velk_sp/.git\" ] && find \"$velk_top/$velk_sp/.git\" " + config_files + " 2>/dev/null;; esac; done)\"; "
      "[ -d \"$velk_gd/modules\" ] || return 0; "
      "for velk_gh in $velk_glk; do velk_gw=/tmp/velk-look-$velk_gh; [ -f \"$velk_gw/p\" ] && [ -d \"$velk_gw/g$velk_gd\" ] || "
      "continue; "
      "velk_gkept n velk_gv; velk_gkept i velk_gi; "
      "velk_gx=$({ " + proof + "; find -files0-from \"$velk_gw/p\" -maxdepth 0 -printf " + stamps +
      " 2>/dev/null; } | sha256sum); [ \"${velk_gx%% *}\" = \"$velk_gh\" ] || continue; "
      "[ -z \"$velk_gi\" ] || printf '%s\\n' \"$velk_gi\" | " + one_by_one + "; printf '%s\\n' \"$velk_gv\"; "
      "[ -z \"$velk_grec\" ] || printf 'velk-look %s\\n' \"$velk_gh\"; return 0; done; "
      "if [ -n \"$velk_grec\" ] && velk_gw=$(mktemp -d /tmp/velk-look.XXXXXX 2>/dev/null); then "
      "velk_go=$(find \"$velk_gd/modules\" \\( -name '*\n*' -printf 'R\\0' -quit \\) -o \\( -type d -o -name config -type f \\) \\( -printf " + stamps +
      " -fprint0 \"$velk_gw/p\" , -cmin -0.05 -printf 'S\\0' \\) 2>/dev/null | tee \"$velk_gw/s\" | "
      "tr '\\0' '\\n' | sed -n -e '1s/.*/T/p' -e 's/^f \\([^ ]* \\)\\{5\\}//p' -e '/^[RS]$/p'); "
      "case \"\n$velk_go\n\" in *\"\nR\n\"*) rm -rf \"$velk_gw\"; echo velk-refuse; return 0;; esac; "
      // Without the walk's own first entry (the modules folder) the list of files is not the walk's:
      // the look walks as it did before.
      "case \"$velk_go\" in T|T\"\n\"*) ;; *) rm -rf \"$velk_gw\"; "
      "velk_gread \"$(find \"$velk_gd/modules\" " + config_files + " 2>/dev/null)\"; return 0;; esac; "
      "velk_gl=1; velk_gread \"$(printf '%s\\n' \"$velk_go\" | sed -e '1d' -e '/^S$/d')\"; "
      "case \"\n$velk_go\n\" in *\"\nS\n\"*) velk_gl=;; esac; "
      "[ -n \"$velk_gl\" ] && [ -s \"$velk_gw/s\" ] && [ -s \"$velk_gw/p\" ] && printf '%s' \"$velk_gv\" > \"$velk_gw/n\" && "
      "printf '%s' \"$velk_gi\" > \"$velk_gw/i\" && mkdir -p \"$velk_gw/g$velk_gd\" && "
      "velk_gh=$({ " + proof + " && cat \"$velk_gw/s\"; } | sha256sum) && velk_gh=${velk_gh%% *} && rm -f \"$velk_gw/s\" && "
      "{ for velk_gx in /tmp/velk-look-*; do [ -d \"$velk_gx/g$velk_gd\" ] && rm -rf \"$velk_gx\"; done; true; } && "
      "rm -rf \"/tmp/velk-look-$velk_gh\" && "
      "mv \"$velk_gw\" \"/tmp/velk-look-$velk_gh\" 2>/dev/null && printf 'velk-look %s\\n' \"$velk_gh\" && return 0; "
      "rm -rf \"$velk_gw\"; return 0; fi; "
      "velk_gread \"$(find \"$velk_gd/modules\" " + config_files + " 2>/dev/null)\"; }\n";
  // The repository's own files: its configuration and, where worktrees have one, config.worktree.
  // git reads config.worktree only where the configuration turns it on (extensions.worktreeConfig,
  // asked for with the names), and "--worktree" is "--local" otherwise: one git for both then.
  const std::string own =
      "velk_gown() { velk_gol=$(\"$@\" config --local --includes --name-only --get-regexp " +
      shell_quote("^(" + names + "|extensions\\.worktreeconfig)$") +
      " 2>/dev/null); velk_gwc=; set -f; IFS='\n'; for velk_gx in $velk_gol; do case $velk_gx in "
      "extensions.worktreeconfig) velk_gwc=1;; *) printf '%s\\n' \"$velk_gx\";; esac; done; "
      "[ -z \"$velk_gwc\" ] || \"$@\" config --worktree --includes --name-only --get-regexp " + pattern + " 2>/dev/null; }\n";
  out.insert(out.find("while IFS= read -r velk_gk"), submodules + own);
  // Only looking reuses and records looks: the proofs cover the names of its own pattern.
  std::string known;
  if (looking) {
    std::lock_guard lock(looks_lock());
    for (const std::string& proof : looks()) known += (known.empty() ? "" : " ") + proof;
  }
  out = "velk_grefuse=${velk_grefuse:-}; velk_grefused=" + shell_quote(std::string(kRefused)) + "; velk_glk='" + known + "'; velk_grec=" + (looking && record_look ? "1" : "") + "; velk_glooks=\n" + out;
  std::vector<std::string> places = {""};
  for (const auto& o : git_options) places.push_back(" " + o);
  for (const auto& place : places) {
    out += "$(velk_gown git" + place + ")\n";
    out += "$(velk_gsub git" + place + ")\n";
  }
  out += "VELK_GIT_PROGRAMS\n";
  return out;
}

std::string git_hardening_line() {
  return git_guard_lines({}, false) + "velk_gc credential.helper ''; velk_gc credential.helper " +
         shell_quote(github_credential_helper()) + "\n";
}

}  // namespace velk::code
