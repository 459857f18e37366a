#pragma once
// Verification recipes: small, repeatable checks that tell whether a project still works (a
// command that must exit 0, or an address that must answer with a success status or show a
// text). The record and its file form (.velk/verify.json), the normalisation every list passes
// through, detection of a project's usual checks, and running and judging recipes in the sandbox.
// Nothing here raises an error: unreadable input gives an empty list, a failed run a failed result.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace velk::verify {

struct Recipe {
  static constexpr std::string_view json_name = "Recipe";
  std::string name;
  std::string run;
  std::string url;
  std::string start;
  std::string expect;  // "exit0", "status200" or "contains:<text>"
  std::uint32_t timeout = 0;  // seconds; normalised to 1..900 (0 → 120)
  bool operator==(const Recipe&) const = default;
};
template <class V> void fields(V& v, Recipe& r) {
  v("name", r.name);
  v("run", r.run);
  v("url", r.url);
  v("start", r.start);
  v("expect", r.expect);
  v("timeout", r.timeout);
}

struct RecipeResult {
  std::string name;
  bool passed = false;
  std::string detail;
  std::uint64_t seconds = 0;
  bool operator==(const RecipeResult&) const = default;
};

// The first line (a "\r" before its line feed dropped), trimmed, cut to n characters.
std::string first_line(std::string_view text, std::size_t n);
// At most 12, each with exactly one of run and url, an http(s) address, a known expectation and
// a time limit of 1 to 900 seconds; empty names filled in.
std::vector<Recipe> sanitize_recipes(const std::vector<Recipe>& recipes);
// The text of .velk/verify.json as a normalised list; any fault gives an empty list.
std::vector<Recipe> deserialize_recipes(std::string_view text);
// The file's text: indented by two spaces, keys name, run, url, start, expect, timeout with empty
// run, url and start left out, and a final line feed.
std::string write_recipes(const std::vector<Recipe>& recipes);
json::Json recipes_to_value(const std::vector<Recipe>& recipes);

// What a recipe run needs of the sandbox: a script run as the sandbox user with a time limit.
struct ScriptOutput {
  std::string out;
  std::string err;
  int code = 0;
};
using ScriptRunner = std::function<ScriptOutput(std::string_view script, std::uint32_t timeout_secs)>;

// The detection script of a project folder (marker lines on standard output; always exit 0).
std::string detection_script(std::string_view folder);
// Marker lines to recipes: npm (or pnpm, yarn, bun) scripts, pytest, cargo, go, make test/check.
std::vector<Recipe> recipes_from_markers(std::string_view output);
// Runs the detection script (30 s) and reads its markers.
std::vector<Recipe> detect_project_checks(const ScriptRunner& run, std::string_view folder);

// The bash script of one recipe; commands start in `folder` (home when it is missing). Each run
// keeps its page and server log in temporary files of its own.
std::string build_recipe_script(const Recipe& recipe, std::string_view folder);
// Judges one script's output (standard output followed by standard error).
std::pair<bool, std::string> evaluate_recipe(const Recipe& recipe, std::string_view output);
// Runs the recipes one after another (each with its time limit plus 90 s), asking `stop` before
// each; a true answer ends the run with the results so far.
std::vector<RecipeResult> run_recipes(const ScriptRunner& run, std::string_view folder,
                                      const std::vector<Recipe>& recipes, const std::function<bool()>& stop);
// "✓ name (detail, N s)" and "✗ name (N s): detail", one line per result.
std::string format_results(const std::vector<RecipeResult>& results);

}  // namespace velk::verify
