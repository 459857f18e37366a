// Recipes: normalisation, the file form, detection markers, judging, the report, and runs in a
// real sandbox (commands, a time-out, an address served by a server the recipe starts).
#include "verify/recipes.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "testkit/skip.hpp"

namespace velk::verify {
namespace {

// Leaves the name empty, and by default the expectation and time limit too. sanitize_recipes fills
// these in, so a test that hands the recipe straight to evaluate_recipe passes both values itself.
Recipe cmd(std::string run, std::string expect = "", std::uint32_t timeout = 0) {
  return Recipe{"", std::move(run), "", "", std::move(expect), timeout};
}

// Eight recipes go in and three come out. "both" and "neither" break the rule of exactly one of
// run and url, and "ftp" has the wrong kind of address. "Exit0" shows that expectations are
// matched with their case, and "contains:" that the text after the colon may not be empty.
TEST(Sanitize, DropsAndFillsAsTheRulesSay) {
  std::vector<Recipe> in = {
      Recipe{"both", "make", "http://x", "", "", 0},
      Recipe{"neither", "", "", "", "", 0},
      Recipe{"ftp", "", "ftp://host", "", "", 0},
      Recipe{"cased", "make", "", "", "Exit0", 0},
      Recipe{"bare contains", "make", "", "", "contains:", 0},
      Recipe{"", "npm test\nmore", "", "", "", 0},
      Recipe{"web", "", "https://example.invalid/a", "", "", 5000},
      Recipe{"text", "make", "", "", "  contains:ok\nsecond line", 7},
  };
  auto out = sanitize_recipes(in);
  ASSERT_EQ(out.size(), 3u);
  // The empty name is filled from the first line of the command, while the command keeps its
  // second line. A command without an expectation gets exit0, and a limit of 0 becomes 120.
  EXPECT_EQ(out[0], (Recipe{"npm test", "npm test\nmore", "", "", "exit0", 120}));
  // An address without an expectation gets status200, and 5000 seconds are cut to the upper bound
  // of 900.
  EXPECT_EQ(out[1], (Recipe{"web", "", "https://example.invalid/a", "", "status200", 900}));
  // The expectation is trimmed and reduced to its first line before it is judged, so stray spaces
  // and a second line do not cost the recipe its place.
  EXPECT_EQ(out[2], (Recipe{"text", "make", "", "", "contains:ok", 7}));
}

// All fifteen are valid, so the limit alone decides. The first twelve stay in their order, numbers
// 0 to 11, which makes "echo 11" the last.
TEST(Sanitize, KeepsTwelveAtMost) {
  std::vector<Recipe> in;
  for (int i = 0; i < 15; ++i) in.push_back(cmd("echo " + std::to_string(i)));
  auto out = sanitize_recipes(in);
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out.back().run, "echo 11");
}

// One faulty recipe empties the whole list instead of being skipped. The faults tried are a
// negative limit, a fractional limit, a repeated key, a null and an empty text.
TEST(RecipeFile, ReadsAllOrNothing) {
  EXPECT_EQ(deserialize_recipes(R"({"recipes":[{"run":"make","timeout":-1}]})").size(), 0u);
  EXPECT_EQ(deserialize_recipes(R"({"recipes":[{"run":"make","timeout":2.5}]})").size(), 0u);
  EXPECT_EQ(deserialize_recipes(R"({"recipes":[{"run":"make","run":"x"}]})").size(), 0u);
  EXPECT_EQ(deserialize_recipes(R"({"recipes":[{"run":null}]})").size(), 0u);
  EXPECT_EQ(deserialize_recipes("").size(), 0u);
  // Unknown keys are passed over, both beside the list and inside a recipe. Reading also
  // normalises, so the address comes back with its default expectation.
  auto two = deserialize_recipes(R"({"other":1,"recipes":[{"run":"make"},{"url":"http://h/","x":2}]})");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].expect, "status200");
}

TEST(RecipeFile, WritesTheExactFileForm) {
  EXPECT_EQ(write_recipes({}), "{\n  \"recipes\": []\n}\n");
  std::vector<Recipe> one = {Recipe{"test", "npm test --silent", "", "", "exit0", 300}};
  EXPECT_EQ(write_recipes(one),
            "{\n  \"recipes\": [\n    {\n      \"name\": \"test\",\n      \"run\": \"npm test --silent\",\n"
            "      \"expect\": \"exit0\",\n      \"timeout\": 300\n    }\n  ]\n}\n");
  // The round trip gives equal lists because this recipe is already normalised. One with an empty
  // expectation or a limit of 0 would come back with the defaults filled in.
  EXPECT_EQ(deserialize_recipes(write_recipes(one)), one);
  // The value form sorts its keys by name, unlike the file form, which keeps the order of the
  // record. Both leave out the empty url and start.
  EXPECT_EQ(json::dump(recipes_to_value(one)),
            R"([{"expect":"exit0","name":"test","run":"npm test --silent","timeout":300}])");
}

TEST(Markers, ManagerAndOrder) {
  // The manager marker comes after the script markers and still applies to both of them, so
  // commands can be built only once all markers are read. Of two manager markers the first wins,
  // here pnpm over yarn.
  auto r = recipes_from_markers("@@NPM test\n@@NPM build\n@@PM pnpm\n@@PM yarn\n@@PYTEST\n@@MAKE check\n");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], (Recipe{"test", "pnpm run test", "", "", "exit0", 300}));
  EXPECT_EQ(r[1], (Recipe{"build", "pnpm run build", "", "", "exit0", 600}));
  EXPECT_EQ(r[2], (Recipe{"pytest", "python3 -m pytest -q", "", "", "exit0", 600}));
  EXPECT_EQ(r[3], (Recipe{"make check", "make check", "", "", "exit0", 600}));
  // Without a manager marker the scripts run with npm, where test has a short form of its own and
  // lint goes through "npm run".
  auto npm = recipes_from_markers("@@NPM test\n@@NPM lint\n@@CARGO\n@@GO\n");
  ASSERT_EQ(npm.size(), 4u);
  EXPECT_EQ(npm[0].run, "npm test --silent");
  EXPECT_EQ(npm[1].run, "npm run --silent lint");
  EXPECT_EQ(npm[2], (Recipe{"cargo test", "cargo test --quiet", "", "", "exit0", 900}));
  EXPECT_EQ(npm[3].run, "go test ./...");
}

TEST(Evaluate, Table) {
  // These recipes skip normalisation, so expectation and limit are spelled out. The 30 turns up
  // again in the time-out messages below.
  Recipe command = cmd("x", "exit0", 30);
  Recipe needle = cmd("x", "contains:passed", 30);
  Recipe web = Recipe{"web", "", "http://h/", "", "status200", 30};
  Recipe web_text = Recipe{"web", "", "http://h/", "", "contains:Welcome", 30};
  struct Case {
    const Recipe* recipe;
    std::string output;
    bool passed;
    std::string detail_start;
  };
  // Codes 124 and 137 both count as a time-out; 137 is 128 plus 9, the number of SIGKILL. Output
  // without a marker is judged as code -1. For an address, status 000 and a missing status line
  // both read as no answer.
  std::vector<Case> cases = {
      {&command, "all good\n@@VERIFY 0\n", true, "exit 0"},
      {&command, "@@VERIFY 5\nmore\n@@VERIFY 0\n", true, "exit 0"},  // the last marker counts
      {&command, "broken\n@@VERIFY 2\n", false, "Exit 2.\nbroken"},
      {&command, "slow\n@@VERIFY 124\n", false, "Timed out after 30 s.\nslow"},
      {&command, "killed\n@@VERIFY 137\n", false, "Timed out after 30 s."},
      {&command, "no sandbox here", false, "Exit -1.\nno sandbox here"},
      {&needle, "3 passed\n@@VERIFY 0\n", true, "exit 0"},
      {&needle, "3 failed\n@@VERIFY 0\n", false, "Exit 0, but \"passed\" is not in the output.\n3 failed"},
      {&web, "@@STATUS 200\n<html>\n@@VERIFY 0\n", true, "HTTP 200"},
      {&web, "@@STATUS 000\n\n@@VERIFY 0\n", false, "HTTP – (no answer) instead of 200."},
      {&web, "", false, "HTTP – (no answer) instead of 200."},
      {&web, "@@STATUS 404\nnope\n@@VERIFY 0\n", false, "HTTP 404 instead of 200.\nnope"},
      {&web_text, "@@STATUS 200\nWelcome home\n@@VERIFY 0\n", true, "HTTP 200"},
      // A page that shows the text under an error status does not pass.
      {&web_text, "@@STATUS 404\nWelcome to the error page\n@@VERIFY 0\n", false, "HTTP 404 instead of a success status."},
      {&web_text, "@@STATUS 200\nHello\n@@VERIFY 0\n", false, "HTTP 200 – \"Welcome\" not found on the page.\nHello"},
  };
  for (const Case& c : cases) {
    auto [passed, detail] = evaluate_recipe(*c.recipe, c.output);
    EXPECT_EQ(passed, c.passed) << c.output;
    // Just the start is compared, because a failed recipe's detail goes on with the output. The
    // streamed text tells which row failed.
    EXPECT_TRUE(detail.starts_with(c.detail_start)) << c.output << " → " << detail;
  }
}

// Of the 3000 letters 1500 are left out, and the notice in the detail gives that number.
TEST(Evaluate, LongOutputIsShortenedInTheMiddle) {
  std::string output = std::string(3000, 'a') + "\n@@VERIFY 1\n";
  auto [passed, detail] = evaluate_recipe(cmd("x", "exit0", 30), output);
  EXPECT_FALSE(passed);
  EXPECT_NE(detail.find("[1500 characters truncated]"), std::string::npos) << detail.substr(0, 100);
}

TEST(Report, FormatsEachResult) {
  EXPECT_EQ(format_results({}), "");
  // A pass has its detail inside the brackets, a failure after the colon, where it may run over
  // several lines. No line feed follows the last result.
  EXPECT_EQ(format_results({{"test", true, "exit 0", 4}, {"lint", false, "Exit 1.\nbad", 6}}),
            "✓ test (exit 0, 4 s)\n✗ lint (6 s): Exit 1.\nbad");
}

TEST(Run, StopBeforeTheFirstRecipeRunsNothing) {
  int calls = 0;
  ScriptRunner runner = [&](std::string_view, std::uint32_t) {
    ++calls;
    return ScriptOutput{};
  };
  EXPECT_TRUE(run_recipes(runner, "/x", {cmd("true")}, [] { return true; }).empty());
  EXPECT_EQ(calls, 0);
}

TEST(Run, ScriptTimeIsTheRecipeLimitPlusNinety) {
  std::vector<std::uint32_t> limits;
  ScriptRunner runner = [&](std::string_view, std::uint32_t secs) {
    limits.push_back(secs);
    return ScriptOutput{"@@VERIFY 0\n", "", 0};
  };
  // The first limit gives 10 + 90 = 100. The second recipe has none, so normalisation sets 120 and
  // the script gets 210. The null `stop` must be accepted as a run that nobody ends early.
  auto results = run_recipes(runner, "/x", sanitize_recipes({cmd("true", "", 10), cmd("true")}), nullptr);
  EXPECT_EQ(limits, (std::vector<std::uint32_t>{100, 210}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].passed);
}

// Runs recipes in a real sandbox and needs bubblewrap. The box is optional so that it is created
// in SetUp, after the check for the installation, and not together with the fixture. Members are
// destroyed in reverse order, so the handle goes before the box.
class SandboxRecipes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    box_.emplace();
  }
  // Adapts the sandbox command to the runner type, so the same functions are tested here as with
  // the fake runners above. The returned function holds `this` and must not outlive the fixture.
  ScriptRunner runner() {
    return [this](std::string_view script, std::uint32_t secs) {
      auto out = sandbox::run_command(handle_, script, secs);
      return ScriptOutput{out.stdout, out.stderr, out.code};
    };
  }
  std::optional<sandbox_channel::testing::TestSandbox> box_;
  sandbox::SandboxHandle handle_ = sandbox::new_sandbox_handle();
};

TEST_F(SandboxRecipes, CommandsAddressesAndDetection) {
  auto run = runner();
  // The folder gives detection one Python test file and a Makefile with a test target but no check
  // target, hence exactly two recipes below. The page is for the "site" recipe.
  run("mkdir -p /home/velk/code/p/tests && cd /home/velk/code/p && touch tests/test_app.py && "
      "printf 'test:\\n\\ttrue\\n' > Makefile && printf 'Welcome to p\\n' > index.html",
      30);
  auto detected = detect_project_checks(run, "/home/velk/code/p");
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[0].name, "pytest");
  EXPECT_EQ(detected[1].name, "make test");
  EXPECT_TRUE(detect_project_checks(run, "/home/velk/code/missing").empty());

  // Normalisation gives "ok" and "fails" 120 seconds. "slow" sleeps 30 seconds against a limit of
  // 1, "site" starts its own server, and "gone" asks a port for which this test starts none.
  std::vector<Recipe> recipes = sanitize_recipes({
      Recipe{"ok", "pwd; echo ran", "", "", "", 0},
      Recipe{"fails", "echo broken >&2; exit 3", "", "", "", 0},
      Recipe{"slow", "sleep 30", "", "", "", 1},
      Recipe{"site", "", "http://127.0.0.1:18765/index.html", "python3 -m http.server 18765 --bind 127.0.0.1", "contains:Welcome", 60},
      Recipe{"gone", "", "http://127.0.0.1:18766/", "", "", 5},
  });
  ASSERT_EQ(recipes.size(), 5u);
  auto results = run_recipes(run, "/home/velk/code/p", recipes, nullptr);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_TRUE(results[0].passed) << results[0].detail;
  EXPECT_FALSE(results[1].passed);
  // The command writes to standard error, so this also shows that standard error reaches the
  // detail.
  EXPECT_EQ(results[1].detail, "Exit 3.\nbroken");
  EXPECT_FALSE(results[2].passed);
  EXPECT_TRUE(results[2].detail.starts_with("Timed out after 1 s.")) << results[2].detail;
  EXPECT_TRUE(results[3].passed) << results[3].detail;
  EXPECT_EQ(results[3].detail, "HTTP 200");
  EXPECT_FALSE(results[4].passed);
  EXPECT_TRUE(results[4].detail.starts_with("HTTP – (no answer) instead of 200.")) << results[4].detail;
  // Every run cleaned up after itself; no fixed paths are shared between runs.
  EXPECT_EQ(run("ls /tmp | grep -c velk-verify || true", 10).out, "0\n");
}

}  // namespace
}  // namespace velk::verify
