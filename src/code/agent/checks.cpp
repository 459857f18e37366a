/*
 * Checks what a turn changed, in two stages. check_changes builds one shell script for the edited
 * files, runs it in the sandbox and reads its marker lines back through parse_check_output, so the
 * "@@" markers are a contract between script and parser. verify_after_turn runs the project's own
 * recipes when the project differs from the turn's starting snapshot, and puts a failure into the
 * history. Both report to the window through the session store and return early when there is
 * nothing to do.
 */
#include "code/agent/checks.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "code/agent/advisor.hpp"
#include "code/agent/turn_helpers.hpp"
#include "code/mod/sandbox.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"

namespace velk::code::agent {
namespace {

using helpers::shell_quote;

// Reads a checker's output from stdin and keeps at most 3000 bytes. Empty output prints nothing,
// so a checker that stays silent leaves no block. For a.py with the text "bad" it prints "@@DIAG
// a.py" and then "bad".
constexpr std::string_view kReport =
    "velk_report() { out=$(cat | head -c 3000); [ -n \"$out\" ] && printf '@@DIAG %s\\n%s\\n' \"$1\" \"$out\"; }";

// Apart from gofmt, which only has to be installed, a formatter runs only if the project shows
// signs of using it, such as a config file or a Cargo.toml. The first match decides: with biome
// set up, prettier is not tried even if biome fails. The "@@FMT" line follows "&&", so it appears
// only after the formatter succeeded.
constexpr std::string_view kFormat = R"(velk_fmt() {
  f=$1
  case "$f" in
    *.js|*.jsx|*.ts|*.tsx|*.mjs|*.cjs|*.css|*.scss|*.less|*.json|*.md|*.html|*.vue|*.svelte|*.yaml|*.yml|*.graphql)
      if [ -x node_modules/.bin/biome ] && { [ -f biome.json ] || [ -f biome.jsonc ]; }; then
        node_modules/.bin/biome format --write "$f" >/dev/null 2>&1 && echo "@@FMT $f|biome"
      elif [ -x node_modules/.bin/prettier ] && { ls -a | grep -qE '^(\.prettierrc|prettier\.config\.)' || grep -qs '"prettier"[[:space:]]*:' package.json; }; then
        node_modules/.bin/prettier --write --log-level silent "$f" >/dev/null 2>&1 && echo "@@FMT $f|prettier"
      fi;;
    *.py)
      if command -v ruff >/dev/null && { [ -f ruff.toml ] || [ -f .ruff.toml ] || grep -qs '^\[tool\.ruff' pyproject.toml; }; then
        ruff format -q "$f" >/dev/null 2>&1 && echo "@@FMT $f|ruff"
      elif command -v black >/dev/null && grep -qs '^\[tool\.black' pyproject.toml; then
        black -q "$f" >/dev/null 2>&1 && echo "@@FMT $f|black"
      fi;;
    *.go)
      if command -v gofmt >/dev/null; then gofmt -w "$f" 2>/dev/null && echo "@@FMT $f|gofmt"; fi;;
    *.rs)
      if [ -f Cargo.toml ] && command -v rustfmt >/dev/null; then rustfmt --edition 2021 "$f" 2>/dev/null && echo "@@FMT $f|rustfmt"; fi;;
    *.c|*.h|*.cc|*.cpp|*.hpp|*.cxx)
      if [ -f .clang-format ] && command -v clang-format >/dev/null; then clang-format -i "$f" && echo "@@FMT $f|clang-format"; fi;;
  esac
})";

// Quick checks of single files that leave them unchanged. The tsconfig branch must stay above
// *.json, because those files may hold comments that json.load rejects. python3 -I keeps modules
// in the project folder from being imported in place of the standard ones. A Python without
// tomllib is no fault of the file, so its "No module named" line is dropped. TypeScript and Rust
// have no branch here, as check_script covers them with project-wide runs.
constexpr std::string_view kCheck = R"(velk_check() {
  f=$1
  case "$f" in
    *.py)
      python3 -I -c 'import sys; compile(open(sys.argv[1],"rb").read(), sys.argv[1], "exec")' "$f" 2>&1 | grep -v '^Traceback\|^  File "<string>"' | tail -5 | velk_report "$f"
      command -v ruff >/dev/null && ruff check -q --no-fix --select E9,F63,F7,F82 --output-format concise "$f" 2>/dev/null | head -20 | velk_report "$f";;
    *.js|*.mjs|*.cjs)
      command -v node >/dev/null && node --check "$f" 2>&1 | head -12 | velk_report "$f";;
    tsconfig*.json|jsconfig*.json|*/tsconfig*.json|.vscode/*) ;;
    *.json)
      python3 -I -c 'import json,sys; json.load(open(sys.argv[1], encoding="utf-8"))' "$f" 2>&1 | tail -1 | velk_report "$f";;
    *.sh|*.bash)
      bash -n "$f" 2>&1 | head -10 | velk_report "$f";;
    *.php)
      command -v php >/dev/null && php -l "$f" 2>&1 | grep -v '^No syntax errors' | head -10 | velk_report "$f";;
    *.rb)
      command -v ruby >/dev/null && ruby -c "$f" 2>&1 | grep -v '^Syntax OK' | head -10 | velk_report "$f";;
    *.toml)
      python3 -I -c 'import sys,tomllib; tomllib.load(open(sys.argv[1],"rb"))' "$f" 2>&1 | grep -v 'No module named' | tail -1 | velk_report "$f";;
    *.go)
      command -v gofmt >/dev/null && gofmt -e -l "$f" 2>&1 >/dev/null | head -10 | velk_report "$f";;
  esac
})";

bool any_ends_with(const std::vector<std::string>& files, std::initializer_list<std::string_view> suffixes) {
  for (const auto& f : files)
    for (auto s : suffixes)
      if (f.ends_with(s)) return true;
  return false;
}

}  // namespace

// The order matters: formatting comes first, so diagnostics point at the text as it ends up, and
// modification times are read last. The paths must be relative to the project, since the script
// changes into it before using them.
std::string check_script(std::string_view project, const std::vector<std::string>& files, bool format,
                         bool diagnostics) {
  std::string quoted;
  for (const auto& f : files) quoted += (quoted.empty() ? "" : " ") + shell_quote(f);
  std::string s = "\n";
  s += kReport;
  s += "\n";
  s += kFormat;
  s += "\n";
  s += kCheck;
  s += "\n\n";
  // If the folder cannot be entered, the script ends without a marker, which the parser reads as
  // nothing found.
  s += "cd " + shell_quote(project) + " || exit 0\n";
  s += "export CI=1 NO_COLOR=1\n";
  // A file that was edited and later deleted is skipped.
  s += "for f in " + quoted + "; do [ -f \"$f\" ] || continue; ";
  if (format) s += "velk_fmt \"$f\"; ";
  if (diagnostics) s += "velk_check \"$f\"; ";
  s += "done\n";
  if (diagnostics) {
    if (any_ends_with(files, {".ts", ".tsx", ".mts", ".cts", ".vue"})) {
      std::string greps;
      // tsc reports on the whole project, so only lines naming an edited file are kept. a.ts and
      // b.ts become two -e patterns, and -F takes their dots literally.
      for (const auto& f : files) greps += (greps.empty() ? "" : " ") + std::string("-e ") + shell_quote(f);
      s += "if [ -f tsconfig.json ] && [ -x node_modules/.bin/tsc ]; then timeout 90 node_modules/.bin/tsc --noEmit -p "
           ". --pretty false 2>&1 | grep -F " +
           greps + " | head -30 | velk_report 'TypeScript (tsc)'; fi\n";
    }
    // Unlike the tsc run, this is not narrowed to the edited files, because a change can break
    // code elsewhere in the crate. Only lines shaped like "src/a.rs:3:5: error" pass, so warnings
    // are left out.
    if (any_ends_with(files, {".rs"}))
      s += "if [ -f Cargo.toml ] && command -v cargo >/dev/null; then timeout 150 cargo check -q --message-format short "
           "2>&1 | grep -E '^[^ ]+:[0-9]+:[0-9]+: error' | head -30 | velk_report 'Rust (cargo check)'; fi\n";
    if (any_ends_with(files, {".go"}))
      s += "if [ -f go.mod ] && command -v go >/dev/null; then timeout 120 go build ./... 2>&1 | grep -E "
           "'\\.go:[0-9]+' | head -30 | velk_report 'Go (go build)'; fi\n";
  }
  // Runs after the formatters, so the times include their writes. The closing true keeps a missing
  // last file from making the script's exit status a failure.
  s += "for f in " + quoted + "; do [ -f \"$f\" ] && printf '@@MT %s|%s\\n' \"$f\" \"$(stat -c %y \"$f\")\"; done; true";
  return s;
}

// Sorts lines by their marker. An unmarked line belongs to the latest "@@DIAG" block, and is
// dropped if none has started. "@@DIAG a.py" followed by "bad" gives diagnostics of "## a.py", a
// line break and "bad".
CheckOutput parse_check_output(std::string_view output) {
  CheckOutput out;
  struct Block {
    std::string label, text;
  };
  std::vector<Block> blocks;
  for (auto line : helpers::split_on(output, "\n")) {
    if (line.starts_with("@@FMT ")) {
      auto rest = line.substr(6);
      // "src/a.ts|prettier" splits into the file and its tool; a line without a bar is ignored.
      if (auto bar = rest.find('|'); bar != std::string_view::npos)
        out.formatted.emplace_back(std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1)));
    } else if (line.starts_with("@@MT ")) {
      auto rest = line.substr(5);
      if (auto bar = rest.find('|'); bar != std::string_view::npos)
        out.mtimes.emplace_back(std::string(rest.substr(0, bar)), std::string(helpers::trim(rest.substr(bar + 1))));
    } else if (line.starts_with("@@DIAG ")) {
      blocks.push_back({std::string(line.substr(7)), {}});
    } else if (!blocks.empty()) {
      blocks.back().text += std::string(line) + "\n";
    }
  }
  for (const auto& b : blocks) {
    if (helpers::trim(b.text).empty()) continue;
    if (!out.diagnostics.empty()) out.diagnostics += "\n";
    out.diagnostics += fmt::format("## {}\n{}", b.label, helpers::trim_end(b.text));
  }
  return out;
}

// Formats and checks the files edited so far, and returns up to two text blocks for the model:
// which files were reformatted, and which problems were found. Both switches count as on when the
// config leaves them unset. An empty result means there is nothing to tell.
std::vector<std::string> check_changes(TurnContext& ctx) {
  std::vector<std::string> taken = ctx.take_edited_files();
  // std::unique removes only neighbouring duplicates, so the list has to be sorted first.
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  if (taken.empty()) return {};
  bool format = ctx.config.format.value_or(true);
  bool diagnostics = ctx.config.diagnostics.value_or(true);
  if (!format && !diagnostics) return {};
  set_status_and_emit(ctx, i18n::pick("Checking the changes…", "Prüfe die Änderungen…", "Comprobando los cambios…"));
  const std::vector<std::string> files = relative_paths(ctx.project, taken);
  if (files.empty()) return {};
  const std::string prefix = ctx.project + "/";
  auto run = sandbox_sh(*ctx.env.sandbox, check_script(ctx.project, files, format, diagnostics), 300);
  // A sandbox run that fails is treated as empty output: no times are stored and no blocks
  // returned.
  CheckOutput out = parse_check_output(run ? *run : std::string());
  if (!out.mtimes.empty()) {
    // The script prints relative paths while read_times is keyed by full ones: src/a.ts in /p is
    // stored as /p/src/a.ts. This brings the stored time up to date after a formatter has
    // rewritten the file.
    ctx.env.store.update(ctx.session_id, [&](CodeSession& s) {
      for (const auto& [file, time] : out.mtimes) s.read_times[prefix + file] = time;
    });
  }
  std::vector<std::string> blocks;
  if (!out.formatted.empty()) {
    std::string list;
    for (const auto& [file, tool] : out.formatted) list += (list.empty() ? "" : ", ") + fmt::format("{} ({})", file, tool);
    blocks.push_back(fmt::format("<result tool=\"format\">\nThe project's formatter ran on: {}. Their content may differ "
                                 "slightly from what you wrote – read them again before editing the same lines.\n</result>",
                                 list));
  }
  if (!out.diagnostics.empty()) {
    Json shown = Json::array();
    // Paths inside the project are shown relative to it; others keep their full form.
    for (const auto& p : taken) shown.push_back(p.starts_with(prefix) ? p.substr(prefix.size()) : p);
    Msg msg;
    msg.id = new_id();
    msg.kind = "tool";
    msg.tool = "diagnostics";
    msg.input = Json{{"files", shown}};
    // The window's message keeps the whole text, while the block for the model is shortened in the
    // middle.
    msg.output = out.diagnostics;
    msg.state = "error";
    msg.ts = now_ms();
    ctx.env.store.push_msg(ctx.session_id, msg);
    blocks.push_back(fmt::format("<diagnostics>\n{}\n</diagnostics>\nThese problems were found after your changes. Fix "
                                 "the ones your changes caused before you finish.",
                                 tools::cut_middle(out.diagnostics, 12000)));
  }
  return blocks;
}

// Returns true only when recipes failed and the failure was added to the history as a user
// message, so the model has something new to answer. The caller owns rounds and must keep it
// between calls: runs start at 0 and 1, and at 2 the function declines.
bool verify_after_turn(TurnContext& ctx, std::string_view start_snapshot, std::uint32_t& rounds) {
  const auto& recipes = ctx.config.recipes;
  if (recipes.empty() || rounds >= 2 || ctx.cancelled() || start_snapshot.empty()) return false;
  auto& svc = ctx.env.services;
  if (!svc.take_snapshot || !svc.diff_stats) return false;
  auto now = svc.take_snapshot(ctx.project);
  if (!now) return false;
  auto diff = svc.diff_stats(ctx.project, start_snapshot, *now);
  // Nothing changed since the start of the turn, or the comparison failed; neither uses up a
  // round.
  if (!diff || diff->empty()) return false;
  ++rounds;
  set_status_and_emit(ctx, i18n::pick("Running the project's checks…", "Prüfrezepte des Projekts laufen…",
                                      "Ejecutando las comprobaciones del proyecto…"));
  std::string names;
  for (const auto& r : recipes) names += (names.empty() ? "" : ", ") + r.name;
  Msg msg;
  msg.id = new_id();
  msg.kind = "tool";
  msg.tool = "verify";
  msg.input = Json{{"body", names}};
  msg.state = "running";
  msg.ts = now_ms();
  // Pushed as "running" before the recipes start, then pushed again under the same id with the
  // outcome.
  ctx.env.store.push_msg(ctx.session_id, msg);
  std::vector<RecipeResult> results;
  std::string rendered;
  if (svc.run_recipes) {
    // Gives the runner a way to poll for cancellation while recipes are under way.
    results = svc.run_recipes(recipes, ctx.project, [run = ctx.live] { return run->cancel.load(); });
    rendered = svc.format_results ? svc.format_results(results) : std::string();
  } else {
    // Without the recipe runner nothing was checked; the window says so and the turn ends.
    msg.output = i18n::pick("The verify recipes cannot run in this build.",
                            "Die Prüfrezepte können in dieser Version nicht laufen.",
                            "Las recetas de comprobación no pueden ejecutarse en esta versión.");
    msg.state = "error";
    ctx.env.store.push_msg(ctx.session_id, msg);
    return false;
  }
  // all_of is true for an empty list, so no results count as passed.
  bool all_ok = std::all_of(results.begin(), results.end(), [](const RecipeResult& r) { return r.ok; });
  msg.output = rendered;
  msg.state = all_ok ? "done" : "error";
  ctx.env.store.push_msg(ctx.session_id, msg);
  // After a cancel the failed result stays visible in the window, but no follow-up is written to
  // the history.
  if (all_ok || ctx.cancelled()) return false;
  std::string failure = fmt::format(
      "The project's verify recipes (.velk/verify.json) failed after your changes:\n{}\nFix the cause and finish "
      "again. If a failure was there before your changes or does not belong to this task, say so plainly in your "
      "answer.",
      tools::cut_middle(rendered, 12000));
  // The advisor gets the full recipe output, not the shortened one. Its advice, if there is one,
  // joins the failure text so that both arrive as a single user message.
  if (auto advice = consult_advisor(ctx, rendered, AdvisorTrigger::verify_failed)) failure += "\n\n" + *advice;
  ctx.env.store.update(ctx.session_id, [&](CodeSession& s) { s.history.push_back({"user", failure}); });
  return true;
}

}  // namespace velk::code::agent
