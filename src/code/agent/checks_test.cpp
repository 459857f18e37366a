/*
 * Tests the checks in three layers. The pure functions come first: fragments of the generated
 * shell script and the parser of its marked output. Then `check_changes` runs against a started
 * sandbox with broken and valid files. Last, `verify_after_turn` runs against scripted services,
 * so snapshots, diffs and recipe results are under the test's control. Both fixtures build a real
 * store and turn context and judge the outcome by the session read back from that store.
 */
#include "code/agent/checks.hpp"

#include <gtest/gtest.h>

#include "code/agent/test_support.hpp"
#include "code/mod/test_support.hpp"
#include "i18n/i18n.hpp"
#include "settings/app_settings.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::code::agent {
namespace {

constexpr const char* kProject = "/home/velk/code/app";

TEST(CheckScript, SwitchesAndProjectChecks) {
  std::string both = check_script(kProject, {"src/a.ts", "it's.py"}, true, true);
  EXPECT_NE(both.find("cd '/home/velk/code/app' || exit 0\nexport CI=1 NO_COLOR=1\n"), std::string::npos);
  // A single quote inside a name closes the quoted string, adds an escaped quote and opens it
  // again: it's.py becomes 'it'\''s.py'. Without this the shell would split the list wrongly.
  EXPECT_NE(both.find("for f in 'src/a.ts' 'it'\\''s.py'; do [ -f \"$f\" ] || continue; velk_fmt \"$f\"; velk_check \"$f\"; done\n"),
            std::string::npos);
  EXPECT_NE(both.find("grep -F -e 'src/a.ts' -e 'it'\\''s.py' | head -30 | velk_report 'TypeScript (tsc)'"), std::string::npos);
  // The project-wide checks depend on the listed files: with no Rust file in the list, cargo must
  // not run although diagnostics are on.
  EXPECT_EQ(both.find("cargo check"), std::string::npos);
  // The times are printed last, so they include what the formatters wrote. The closing `true`
  // makes the script end with status 0 whatever the loop returned.
  EXPECT_TRUE(both.ends_with("printf '@@MT %s|%s\\n' \"$f\" \"$(stat -c %y \"$f\")\"; done; true"));
  std::string format_only = check_script(kProject, {"main.rs"}, true, false);
  EXPECT_NE(format_only.find("velk_fmt \"$f\"; done"), std::string::npos);
  // Looks for the call with its argument, so a script that only defines the function would still
  // pass.
  EXPECT_EQ(format_only.find("velk_check \"$f\";"), std::string::npos);
  EXPECT_EQ(format_only.find("cargo check -q"), std::string::npos);
  std::string rust = check_script(kProject, {"main.rs", "x.go"}, false, true);
  EXPECT_NE(rust.find("timeout 150 cargo check -q"), std::string::npos);
  EXPECT_NE(rust.find("timeout 120 go build ./..."), std::string::npos);
  EXPECT_EQ(rust.find("velk_fmt \"$f\";"), std::string::npos);
}

TEST(CheckScript, OutputMarkers) {
  // Mixes good and bad input: text before the first marker, a format line without the bar and a
  // diagnostics block holding only blanks must all vanish without an error.
  auto out = parse_check_output(
      "stray line\n@@FMT src/a.ts|prettier\n@@FMT nobar\n@@DIAG src/a.py\n  File \"a.py\", line 1\nSyntaxError: bad\n\n"
      "@@DIAG empty.json\n   \n@@MT src/a.ts|2026-01-01 10:00:00.5 +0000 \n");
  ASSERT_EQ(out.formatted.size(), 1u);
  EXPECT_EQ(out.formatted[0], std::make_pair(std::string("src/a.ts"), std::string("prettier")));
  ASSERT_EQ(out.mtimes.size(), 1u);
  EXPECT_EQ(out.mtimes[0].second, "2026-01-01 10:00:00.5 +0000");
  // Only the end of a block is trimmed. The two spaces before File stay, since indentation carries
  // meaning in such reports, and the empty block for empty.json leaves no heading.
  EXPECT_EQ(out.diagnostics, "## src/a.py\n  File \"a.py\", line 1\nSyntaxError: bad");
}

// Needs a sandbox that really starts, because the checks run actual tools on actual files. The
// services stay empty, as these tests use none.
class ChecksInSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_current_language(i18n::Lang::en);
    if (!box.start()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    AgentEnv env{store, box.sandbox, [] { return settings::AppSettings{}; }, llm_client::ModelClient{},
                 tmp.path() / "trusted.json", {}};
    session = store.create("app", "ask", "");
    ctx = new_turn_context(env, session.id, kProject, store.live_run(session.id), std::nullopt);
    box.sandbox->run("mkdir -p /home/velk/code/app", 10);
  }
  // Declared before the store because members are built in this order and the store's path comes
  // from it; it is also destroyed after the store.
  util::testing::TempDir tmp;
  CodeStore store{tmp.path() / "sessions"};
  testing::SandboxBox box;
  CodeSession session;
  std::shared_ptr<TurnContext> ctx;
};

TEST_F(ChecksInSandbox, ABrokenPythonFileGetsDiagnosticsForTheModelAndTheSession) {
  code::testing::EventLog events;
  ASSERT_TRUE(box.sandbox->write_file("/home/velk/code/app/bad.py", "def f(:\n    return 1\n"));
  ASSERT_TRUE(box.sandbox->write_file("/home/velk/code/app/good.py", "print('ok')\n"));
  ASSERT_TRUE(box.sandbox->write_file("/home/velk/code/app/data.json", "{\"a\": }"));
  // Holds one file twice and one path outside the project, to show how the list is cleaned up
  // before it is reported.
  ctx->edited_files = {"/home/velk/code/app/bad.py", "/home/velk/code/app/good.py", "/home/velk/code/app/bad.py",
                       "/home/velk/code/app/data.json", "/tmp/elsewhere.py"};
  auto blocks = check_changes(*ctx);
  EXPECT_TRUE(ctx->edited_files.empty());
  // One block means diagnostics without a format note, which would have come first. The assertion
  // also protects the access to the first element below.
  ASSERT_EQ(blocks.size(), 1u);
  const std::string& block = blocks[0];
  EXPECT_TRUE(block.starts_with("<diagnostics>\n## bad.py\n")) << block;
  EXPECT_NE(block.find("SyntaxError"), std::string::npos) << block;
  EXPECT_NE(block.find("## data.json\n"), std::string::npos) << block;
  // A file that passes gets no heading, so the model reads only about files with problems.
  EXPECT_EQ(block.find("good.py"), std::string::npos) << block;
  EXPECT_TRUE(block.ends_with("</diagnostics>\nThese problems were found after your changes. Fix the ones your changes "
                              "caused before you finish."));
  auto stored = store.get(session.id);
  ASSERT_TRUE(stored);
  ASSERT_FALSE(stored->messages.empty());
  const Msg& msg = stored->messages.back();
  EXPECT_EQ(msg.tool, "diagnostics");
  EXPECT_EQ(msg.state, "error");
  // The duplicate is gone and the project's prefix is cut off, while the outside file keeps its
  // full path. The order is that of the full paths: /home sorts before /tmp, whereas sorting the
  // shortened names would put /tmp/elsewhere.py first.
  EXPECT_EQ(msg.input["files"], Json::array({"bad.py", "data.json", "good.py", "/tmp/elsewhere.py"}));
  // The checked files count as read at their new times.
  EXPECT_TRUE(stored->read_times.contains("/home/velk/code/app/bad.py"));
  EXPECT_TRUE(stored->read_times.contains("/home/velk/code/app/good.py"));
  // The test never creates this file, so there is no modification time to record.
  EXPECT_FALSE(stored->read_times.contains("/tmp/elsewhere.py"));
  EXPECT_FALSE(events.of_kind("session").empty());
}

TEST_F(ChecksInSandbox, NothingToCheck) {
  EXPECT_TRUE(check_changes(*ctx).empty());
  ctx->edited_files = {"/home/velk/code/app/x.py"};
  ctx->config.format = false;
  ctx->config.diagnostics = false;
  EXPECT_TRUE(check_changes(*ctx).empty());
  EXPECT_TRUE(ctx->edited_files.empty()) << "the list is emptied also when both switches are off";
}

// Verify recipes with scripted neighbours: snapshots that differ and recipes that fail.
class VerifyTest : public ::testing::Test {
 protected:
  // The service lambdas read `changed` and `pass` through `this` at call time, so a test can
  // change them after the setup and between two calls.
  void SetUp() override {
    i18n::set_current_language(i18n::Lang::en);
    AgentEnv env{store, std::make_shared<code::testing::ScriptedSandbox>(), [] { return settings::AppSettings{}; },
                 llm_client::ModelClient{}, tmp.path() / "trusted.json", {}};
    // Numbers the snapshots snap1, snap2 and so on, so each differs from the others and from the
    // "start" the tests pass in.
    env.services.take_snapshot = [this](std::string_view) { return std::optional<std::string>("snap" + std::to_string(++snaps)); };
    env.services.diff_stats = [this](std::string_view, std::string_view, std::string_view) {
      return std::expected<std::vector<Change>, std::string>(changed);
    };
    // Counts calls, not recipes, so `runs` tells how often verification really reached the
    // recipes.
    env.services.run_recipes = [this](const std::vector<Recipe>& recipes, std::string_view, const std::function<bool()>&) {
      ++runs;
      std::vector<RecipeResult> out;
      for (const auto& r : recipes) out.push_back({r.name, pass, pass ? "ok" : "2 tests failed"});
      return out;
    };
    env.services.format_results = [](const std::vector<RecipeResult>& results) {
      std::string s;
      for (const auto& r : results) s += (r.ok ? "✓ " : "✗ ") + r.name + ": " + r.detail + "\n";
      return s;
    };
    session = store.create("app", "ask", "");
    ctx = new_turn_context(env, session.id, kProject, store.live_run(session.id), std::nullopt);
    // Set by hand because creating the context loads no project configuration, and without a
    // recipe there would be nothing to run.
    ctx->config.recipes = {Recipe{"tests", "pytest", "", "", "", 60}};
  }
  util::testing::TempDir tmp;
  CodeStore store{tmp.path() / "sessions"};
  CodeSession session;
  std::shared_ptr<TurnContext> ctx;
  int snaps = 0, runs = 0;
  bool pass = false;
  std::vector<Change> changed = {Change{"a.py", "M", 1, 1}};
};

TEST_F(VerifyTest, AFailingRecipeSendsTheTurnBackTwiceAtMost) {
  // The caller owns the counter and passes the same variable each time; that is what carries the
  // limit across calls.
  std::uint32_t rounds = 0;
  EXPECT_TRUE(verify_after_turn(*ctx, "start", rounds));
  EXPECT_EQ(rounds, 1u);
  auto s = store.get(session.id);
  ASSERT_EQ(s->history.size(), 1u);
  EXPECT_TRUE(s->history[0].content.starts_with(
      "The project's verify recipes (.velk/verify.json) failed after your changes:\n✗ tests: 2 tests failed"));
  const Msg& msg = s->messages.back();
  EXPECT_EQ(msg.tool, "verify");
  EXPECT_EQ(msg.state, "error");
  EXPECT_EQ(msg.input["body"], "tests");
  EXPECT_TRUE(verify_after_turn(*ctx, "start", rounds));
  EXPECT_FALSE(verify_after_turn(*ctx, "start", rounds)) << "no third run in one turn";
  // The third call returned false with the recipes still failing, and the count stayed at 2: the
  // limit is tested before the recipes run, not after.
  EXPECT_EQ(runs, 2);
}

// Takes away one condition at a time. Only the call with changes, a start snapshot and a recipe
// may reach the runner, and since that recipe passes, the turn still ends.
TEST_F(VerifyTest, NoRunWithoutChangesRecipesOrStartSnapshot) {
  std::uint32_t rounds = 0;
  changed.clear();
  EXPECT_FALSE(verify_after_turn(*ctx, "start", rounds));
  changed = {Change{"a.py", "M", 1, 1}};
  EXPECT_FALSE(verify_after_turn(*ctx, "", rounds));
  pass = true;
  EXPECT_FALSE(verify_after_turn(*ctx, "start", rounds));
  // A passing run also leaves a message in the session, though it does not send the model back.
  EXPECT_EQ(store.get(session.id)->messages.back().state, "done");
  ctx->config.recipes.clear();
  EXPECT_FALSE(verify_after_turn(*ctx, "start", rounds));
  // With a single run the limit of two was never reached, so each refusal above comes from its own
  // missing condition.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace velk::code::agent
