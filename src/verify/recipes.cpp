/*
 * Normalises recipes, converts them to and from JSON, finds a project's usual checks, and runs
 * recipes through a ScriptRunner supplied by the caller. Detection and execution work alike: a
 * shell script is built as text, the runner executes it, and lines beginning with "@@" in its
 * output carry the findings back. The script builders and the parsers of their output must
 * therefore change together. Recipes that were read or detected pass through sanitize_recipes,
 * whose rules the later steps build on, above all that a recipe has either a command or an
 * address.
 */
#include "verify/recipes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "memory/note.hpp"

namespace velk::verify {
namespace {

using helpers::shell_quote;

// The shape of the stored JSON: one object with a "recipes" list, the same key that write_recipes
// emits.
struct RecipeFile {
  static constexpr std::string_view json_name = "RecipeFile";
  std::vector<Recipe> recipes;
};
template <class V> void fields(V& v, RecipeFile& f) { v("recipes", f.recipes); }

// Command, address and start are left out when empty, while name, expect and timeout are always
// written.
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

// The code after the last "@@VERIFY " (-1 without one) and the text before that marker.
std::pair<int, std::string_view> verify_marker(std::string_view output) {
  // The script prints its marker after the command's output, so the last one counts and an earlier
  // "@@VERIFY " printed by the command itself stays ordinary text.
  auto at = output.rfind("@@VERIFY ");
  if (at == std::string_view::npos) return {-1, output};
  std::string_view rest = output.substr(at + 9);
  std::string_view line = helpers::trim(rest.substr(0, rest.find('\n')));
  if (line.starts_with('+')) line.remove_prefix(1);
  int code = -1;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), code);
  // Anything but a whole number gives -1, so a damaged marker cannot pass for exit code 0.
  if (ec != std::errc() || end != line.data() + line.size() || line.empty()) code = -1;
  return {code, output.substr(0, at)};
}

// Bounds the output quoted in a failure's detail.
std::string shown(std::string_view text) { return memory::shorten_middle(helpers::trim(text), 1500); }

// Exactly three digits beginning with 2: "204" passes, "000" and an empty status do not.
bool success_status(std::string_view status) {
  return status.size() == 3 && status[0] == '2' && std::all_of(status.begin(), status.end(), [](char c) {
           return c >= '0' && c <= '9';
         });
}

}  // namespace

// Without a newline, find returns npos and substr takes the whole text. The limit n applies after
// trimming.
std::string first_line(std::string_view text, std::size_t n) {
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(helpers::first_chars(helpers::trim(line), n));
}

// Works on copies, and the order of the steps matters: fields are trimmed before they are tested
// for emptiness, so a command of blanks counts as none.
std::vector<Recipe> sanitize_recipes(const std::vector<Recipe>& recipes) {
  std::vector<Recipe> kept;
  for (Recipe r : recipes) {
    // The limit of 12 counts recipes kept; dropped ones do not use it up.
    if (kept.size() >= 12) break;
    r.name = first_line(r.name, 80);
    r.run = std::string(helpers::first_chars(helpers::trim(r.run), 2000));
    r.url = first_line(r.url, 500);
    r.start = std::string(helpers::first_chars(helpers::trim(r.start), 1000));
    // Equal means both are set or both are empty, and either way it is unclear what to run.
    if (r.run.empty() == r.url.empty()) continue;
    if (!r.url.empty() && !r.url.starts_with("http://") && !r.url.starts_with("https://")) continue;
    std::string expect(helpers::trim(r.expect));
    if (expect.empty()) {
      // The default depends on the kind of recipe: exit code for a command, status for an address.
      expect = r.url.empty() ? "exit0" : "status200";
    } else if (expect != "exit0" && expect != "status200") {
      // "contains:" has 9 characters, so a size of 9 means there is no text to look for and the
      // recipe is dropped.
      if (!expect.starts_with("contains:") || expect.size() <= 9) continue;
      expect = first_line(expect, 300);
    }
    r.expect = std::move(expect);
    // An unnamed recipe is called after its command or address, cut to 60 characters.
    if (r.name.empty()) r.name = first_line(r.url.empty() ? r.run : r.url, 60);
    // 0 stands for "not given" and becomes 120; larger values are capped, so 5000 becomes 900.
    r.timeout = r.timeout == 0 ? 120 : std::min<std::uint32_t>(r.timeout, 900);
    kept.push_back(std::move(r));
  }
  return kept;
}

// Text that cannot be read as a record gives an empty list, the same result as a file without
// usable recipes.
std::vector<Recipe> deserialize_recipes(std::string_view text) {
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

// Prints one "@@" line for each finding, to be read by recipes_from_markers. A folder that cannot
// be entered ends the script with 0 and no findings, and the closing "true" keeps a failed last
// test from becoming the exit status. npm's "no test specified" placeholder is not reported as a
// test.
std::string detection_script(std::string_view folder) {
  return "cd " + shell_quote(folder) +
         " 2>/dev/null || exit 0\n"
         "if [ -f package.json ] && command -v node >/dev/null 2>&1; then node -e "
         "'const s=(require(\"./package.json\").scripts||{});for(const k of "
         "[\"test\",\"lint\",\"typecheck\",\"check\",\"build\"]){if(s[k]&&!/no test specified/.test(s[k]))"
         "console.log(\"@@NPM \"+k)}' 2>/dev/null; fi\n"
         "[ -f pnpm-lock.yaml ] && echo '@@PM pnpm'\n"
         "[ -f yarn.lock ] && echo '@@PM yarn'\n"
         "[ -f bun.lockb ] && echo '@@PM bun'\n"
         "if [ -f pytest.ini ] || grep -q '\\[tool.pytest' pyproject.toml 2>/dev/null || grep -q pytest setup.cfg "
         "2>/dev/null || ls tests 2>/dev/null | grep -qE '^test_.*\\.py$'; then echo '@@PYTEST'; fi\n"
         "[ -f Cargo.toml ] && echo '@@CARGO'\n"
         "[ -f go.mod ] && echo '@@GO'\n"
         "grep -q '^test:' Makefile 2>/dev/null && echo '@@MAKE test'\n"
         "grep -q '^check:' Makefile 2>/dev/null && echo '@@MAKE check'\n"
         "true";
}

std::vector<Recipe> recipes_from_markers(std::string_view output) {
  std::string manager = "npm";
  // The script prints its "@@NPM" lines before "@@PM", so the manager has to be found in a pass of
  // its own. The first one wins: with both a pnpm and a yarn lock file it is pnpm.
  for (std::string_view line : helpers::split_lines(output)) {
    std::string_view t = helpers::trim(line);
    if (t.starts_with("@@PM ")) {
      manager = std::string(helpers::trim(t.substr(5)));
      break;
    }
  }
  std::vector<Recipe> out;
  for (std::string_view line : helpers::split_lines(output)) {
    std::string_view t = helpers::trim(line);
    Recipe r;
    if (t.starts_with("@@NPM ")) {
      std::string script(t.substr(6));
      r.name = script;
      // With npm, "lint" becomes "npm run --silent lint"; with pnpm it becomes "pnpm run lint".
      if (manager == "npm")
        r.run = script == "test" ? "npm test --silent" : "npm run --silent " + script;
      else
        r.run = manager + " run " + script;
      r.timeout = script == "build" ? 600 : 300;
    } else if (t == "@@PYTEST") {
      r = Recipe{"pytest", "python3 -m pytest -q", "", "", "", 600};
    } else if (t == "@@CARGO") {
      r = Recipe{"cargo test", "cargo test --quiet", "", "", "", 900};
    } else if (t == "@@GO") {
      r = Recipe{"go test", "go test ./...", "", "", "", 600};
    } else if (t.starts_with("@@MAKE ")) {
      std::string target(t.substr(7));
      r = Recipe{"make " + target, "make " + target, "", "", "", 600};
    } else {
      continue;
    }
    r.expect = "exit0";
    out.push_back(std::move(r));
  }
  return sanitize_recipes(out);
}

std::vector<Recipe> detect_project_checks(const ScriptRunner& run, std::string_view folder) {
  if (!run) return {};
  return recipes_from_markers(run(detection_script(folder), 30).out);
}

// Builds the script whose output evaluate_recipe reads. If the folder cannot be entered, it runs
// in the home directory. A command recipe returns early, so everything further down deals with
// addresses only.
std::string build_recipe_script(const Recipe& recipe, std::string_view folder) {
  std::string script = "cd " + shell_quote(folder) + " 2>/dev/null || cd ~\n";
  if (!recipe.run.empty()) {
    // The command gets its own sh, so an "exit" inside it does not skip the marker line. timeout
    // sends TERM after the limit and KILL 5 seconds later if the command still runs.
    return script + fmt::format("timeout -k 5 {} sh -c {} 2>&1; echo \"@@VERIFY $?\"", recipe.timeout,
                                shell_quote(recipe.run));
  }
  std::string url = shell_quote(recipe.url);
  // Page and server log in files of this run alone, removed when the script ends.
  script +=
      "page=$(mktemp /tmp/velk-verify-page.XXXXXX) && log=$(mktemp /tmp/velk-verify-server.XXXXXX) || "
      "{ echo 'no temporary file'; exit 0; }\n";
  if (!recipe.start.empty()) {
    // setsid puts the server in a process group of its own, numbered VELK_PID, so the negative id
    // in the trap also reaches the processes it starts.
    script += "setsid sh -c " + shell_quote(recipe.start) + " >\"$log\" 2>&1 < /dev/null & VELK_PID=$!\n";
    // The single quotes delay expansion until the shell exits. The trap asks with TERM first and
    // uses KILL a second later.
    script +=
        "trap 'kill -TERM -$VELK_PID 2>/dev/null; sleep 1; kill -KILL -$VELK_PID 2>/dev/null; rm -f \"$page\" "
        "\"$log\"' EXIT\n";
    // Waits for the server in up to 60 tries. Any HTTP answer ends the wait, even an error status,
    // because curl is called without -f; so does the server process ending early.
    script += "for i in $(seq 1 60); do curl -s --proto '=http,https' -o /dev/null -m 2 " + url +
              " && break; kill -0 $VELK_PID 2>/dev/null || break; sleep 1; done\n";
  } else {
    script += "trap 'rm -f \"$page\" \"$log\"' EXIT\n";
  }
  // Doubled braces are literal ones for fmt. The status line comes before the page, and the echo
  // after head ensures that what follows starts on a new line. The closing marker is always 0
  // here, since an address is judged by its status and text.
  script += fmt::format(
      "code=$(curl -s -L --proto '=http,https' -m {} -o \"$page\" -w '%{{http_code}}' {}); echo \"@@STATUS $code\"\n"
      "head -c 200000 \"$page\"; echo\n"
      "[ -s \"$log\" ] && [ \"$code\" != 200 ] && {{ echo '--- server log ---'; tail -n 40 \"$log\"; }}\n"
      "echo \"@@VERIFY 0\"",
      std::min<std::uint32_t>(recipe.timeout, 120), url);
  return script;
}

// A command is judged by the marker's code, an address by its status line; a "contains:" text is
// an additional condition for both.
std::pair<bool, std::string> evaluate_recipe(const Recipe& recipe, std::string_view output) {
  auto [code, text] = verify_marker(output);
  std::optional<std::string> status;
  std::string shown_text;
  for (std::string_view line : helpers::split_lines(text)) {
    if (line.starts_with("@@STATUS ")) {
      // Only the first status line counts, because the script prints its own before the page.
      // Later lines of that form are left out of the text too.
      if (!status) status = std::string(helpers::trim(line.substr(9)));
      continue;
    }
    if (!shown_text.empty()) shown_text += '\n';
    shown_text += line;
  }
  std::string_view needle;
  bool has_needle = recipe.expect.starts_with("contains:");
  if (has_needle) needle = std::string_view(recipe.expect).substr(9);
  std::string status_text = status.value_or("");

  if (!recipe.url.empty()) {
    if (has_needle) {
      // A page that shows the text but answers with an error status is no success.
      bool found = shown_text.find(needle) != std::string::npos;
      if (found && success_status(status_text)) return {true, "HTTP " + status_text};
      if (!found)
        return {false, fmt::format("HTTP {} – \"{}\" not found on the page.\n{}", status_text, needle, shown(shown_text))};
      return {false, fmt::format("HTTP {} instead of a success status.\n{}",
                                 status_text.empty() || status_text == "000" ? "– (no answer)" : status_text,
                                 shown(shown_text))};
    }
    // Without a "contains:" text the status must be exactly 200, so 204 fails here but would pass
    // above with the text found. curl reports 000 when it got no response.
    if (status_text == "200") return {true, "HTTP 200"};
    std::string said = status_text.empty() || status_text == "000" ? "– (no answer)" : status_text;
    return {false, fmt::format("HTTP {} instead of 200.\n{}", said, shown(shown_text))};
  }
  if (code == 0) {
    if (has_needle && shown_text.find(needle) == std::string::npos)
      return {false, fmt::format("Exit 0, but \"{}\" is not in the output.\n{}", needle, shown(shown_text))};
    return {true, "exit 0"};
  }
  // timeout exits with 124 when the limit was reached, and 137 is 128 + 9, an end by KILL.
  if (code == 124 || code == 137)
    return {false, fmt::format("Timed out after {} s.\n{}", recipe.timeout, shown(shown_text))};
  // Output without a marker arrives here as -1 and reads "Exit -1."
  return {false, fmt::format("Exit {}.\n{}", code, shown(shown_text))};
}

std::vector<RecipeResult> run_recipes(const ScriptRunner& run, std::string_view folder,
                                      const std::vector<Recipe>& recipes, const std::function<bool()>& stop) {
  std::vector<RecipeResult> results;
  for (const Recipe& recipe : recipes) {
    // stop is asked before each recipe, not during one, so the result list may be shorter than the
    // recipe list.
    if (stop && stop()) break;
    auto started = std::chrono::steady_clock::now();
    ScriptOutput out;
    if (run) {
      out = run(build_recipe_script(recipe, folder), recipe.timeout + 90);
    } else {
      out.code = 127;
    }
    // Without a runner the output has neither marker nor status line, so the recipe counts as
    // failed.
    auto [passed, detail] = evaluate_recipe(recipe, out.out + out.err);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    results.push_back({recipe.name, passed, std::move(detail), static_cast<std::uint64_t>(seconds)});
  }
  return results;
}

// A failure's detail comes last because it may run over several lines. Entries are parted by
// newlines, with none at the end.
std::string format_results(const std::vector<RecipeResult>& results) {
  std::string out;
  for (const RecipeResult& r : results) {
    if (!out.empty()) out += '\n';
    if (r.passed)
      out += fmt::format("\xE2\x9C\x93 {} ({}, {} s)", r.name, r.detail, r.seconds);
    else
      out += fmt::format("\xE2\x9C\x97 {} ({} s): {}", r.name, r.seconds, r.detail);
  }
  return out;
}

}  // namespace velk::verify
