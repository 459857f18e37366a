/*
 * Checks how a project's configuration is read, merged and written, with a scripted sandbox in
 * place of a real one. The pure merge gets text built by `output`, which imitates the markers of
 * the reading script; the loader and the two writers run against ScriptedSandbox, and the scripts,
 * limits and files it recorded are then compared literally. A change to a marker, to the shell
 * text or to the JSON layout therefore has to be made here too. The last test ties the key for
 * trust in hooks to the content of those hooks.
 */
#include "code/mod/config.hpp"

#include <gtest/gtest.h>

#include "code/mod/test_support.hpp"
#include "i18n/i18n.hpp"

namespace velk::code {
namespace {
using testing::ok_output;
using testing::ScriptedSandbox;
using json::Json;

// The reading script's output for the four settings files and the recipe file.
std::string output(std::string a, std::string b, std::string c, std::string d, std::string verify = "") {
  // An empty text still gets its newline and marker, so a file that does not exist keeps its place
  // in the order of precedence.
  std::string out;
  for (const std::string& f : {a, b, c, d}) out += f + "\n@@VELK@@\n";
  return out + "@@VERIFY@@\n" + verify;
}

TEST(ProjectConfig, EmptyWithoutFiles) {
  ProjectConfig c = parse_project_config(output("", "", "", ""));
  EXPECT_EQ(c, ProjectConfig{});
  EXPECT_FALSE(c.format);
  EXPECT_FALSE(c.diagnostics);
}

TEST(ProjectConfig, MergesInFileOrder) {
  // The second file holds a JSON comment and so adds nothing, while the three around it still
  // count: an unreadable file does not spoil its neighbours.
  ProjectConfig c = parse_project_config(
      output(R"j({"permissions":{"allow":["read:docs/**","Bash(ls)","Frob(x)","Task"]},"format":false,"hooks":{"SessionEnd":[{"matcher":"","hooks":[{"command":"a"}]}]}})j",
             "{ // comment\n}", R"({"allow":["  bash:npm test  "],"disabledMcpjsonServers":["x"],"after_turn":"no"})",
             R"({"format":true,"hooks":{"after_edit":"fmt","SessionEnd":[{"hooks":[{"command":"b","timeout":5}]}]}})",
             R"({"recipes":[{"run":"make test"}]})"));
  // "Bash(ls)" has no ":*" and becomes the exact form "bash=ls"; "  bash:npm test  " is trimmed.
  // "Task" is missing here and from the unsupported rules as well, so it is dropped without
  // report.
  EXPECT_EQ(c.allow, (std::vector<std::string>{"read:docs/**", "bash=ls", "bash:npm test"}));
  // This list keeps the rules of the `permissions` block as they were written, before conversion;
  // the top-level "bash:npm test" is not among them.
  EXPECT_EQ(c.permissions_allow, (std::vector<std::string>{"read:docs/**", "Bash(ls)", "Frob(x)", "Task"}));
  EXPECT_EQ(c.unsupported_rules, (std::vector<std::string>{"Frob(x)"}));
  EXPECT_EQ(c.format, true);
  EXPECT_EQ(c.disabled_mcp, (std::vector<std::string>{"x"}));
  EXPECT_EQ(c.hooks.after_edit, "fmt");
  // The entry of the first file stays at index 0 and that of the fourth follows at index 1,
  // although the latter leaves out `matcher`.
  ASSERT_EQ(c.hooks.SessionEnd.size(), 2u);
  EXPECT_EQ(c.hooks.SessionEnd[1].hooks[0].timeout, 5u);
  ASSERT_EQ(c.recipes.size(), 1u);
  // A recipe with nothing but `run` takes its command as its name and gets the defaults: exit0 and
  // 120 seconds.
  EXPECT_EQ(c.recipes[0].name, "make test");
  EXPECT_EQ(c.recipes[0].expect, "exit0");
  EXPECT_EQ(c.recipes[0].timeout, 120u);

  // A null in a later file counts as unset, so the earlier false survives.
  ProjectConfig off = parse_project_config(output(R"({"format":false})", "", "", R"({"format":null})"));
  EXPECT_EQ(off.format, false);
  // A known key of the wrong type spoils that file only.
  ProjectConfig typed = parse_project_config(output(R"({"allow":"bash:x"})", R"({"deny":["bash:rm"]})", "", ""));
  EXPECT_TRUE(typed.allow.empty());
  EXPECT_EQ(typed.deny, (std::vector<std::string>{"bash:rm"}));
}

TEST(ProjectConfig, ScriptReadsTheFourFilesAndRecipes) {
  // The folder name holds an apostrophe to test the quoting: inside single quotes it must come out
  // as '\''.
  ScriptedSandbox sandbox([](const std::string&) { return ok_output(output(R"({"ask":["bash:git push"]})", "", "", "")); });
  ProjectConfig c = load_project_config(sandbox, "/home/velk/code/it's");
  EXPECT_EQ(c.ask, (std::vector<std::string>{"bash:git push"}));
  ASSERT_EQ(sandbox.scripts.size(), 1u);
  EXPECT_EQ(sandbox.scripts[0],
            "cd '/home/velk/code/it'\\''s' 2>/dev/null || exit 0; for f in .claude/settings.json "
            ".claude/settings.local.json .velk/settings.json .velk/settings.local.json; do cat \"$f\" 2>/dev/null; "
            "echo; echo '@@VELK@@'; done; echo '@@VERIFY@@'; head -c 65536 .velk/verify.json 2>/dev/null; true");
  EXPECT_EQ(sandbox.limits[0], 15u);
  // A failed script ends in the default configuration, not in an error for the caller.
  ScriptedSandbox failing([](const std::string&) { return testing::failed_output("boom", 124); });
  EXPECT_EQ(load_project_config(failing, "/p"), ProjectConfig{});
}

TEST(Recipes, ReadWriteAndSanitize) {
  // Three of six entries survive: the ftp address, the entry with both `run` and `url`, and
  // "Exit0" with its capital letter are dropped. The timeout of 5000 is cut to 900.
  std::vector<Recipe> r = read_recipes(
      R"({"recipes":[{"name":"test","run":"npm test --silent","expect":"exit0","timeout":300},)"
      R"({"url":"ftp://x"},{"run":"a","url":"http://b"},{"url":"http://h","expect":"contains:ok"},)"
      R"({"run":"x","expect":"Exit0"},{"run":"long","timeout":5000}]})");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].expect, "contains:ok");
  EXPECT_EQ(r[1].name, "http://h");
  EXPECT_EQ(r[2].timeout, 900u);
  EXPECT_EQ(write_recipes({r[0]}),
            "{\n  \"recipes\": [\n    {\n      \"name\": \"test\",\n      \"run\": \"npm test --silent\",\n"
            "      \"expect\": \"exit0\",\n      \"timeout\": 300\n    }\n  ]\n}\n");
  EXPECT_EQ(write_recipes({}), "{\n  \"recipes\": []\n}\n");
  // A key given twice in one object makes the read come back empty; neither value is chosen.
  EXPECT_TRUE(read_recipes(R"({"recipes":[{"run":"a","run":"b"}]})").empty());
  EXPECT_TRUE(read_recipes("").empty());
  EXPECT_EQ(recipes_to_value({r[1]})[0].contains("run"), false);
}

TEST(ProjectConfigWriters, RecipesAndMcpSwitch) {
  i18n::set_current_language(i18n::Lang::en);
  // Scripts that begin with "cat " are the reads of the settings file; the others only have to
  // succeed.
  ScriptedSandbox sandbox([](const std::string& script) {
    if (script.starts_with("cat ")) return ok_output(R"({"enabledMcpjsonServers":["s"],"keep":1})");
    return ok_output("");
  });
  // An empty list removes the file, so no file with an empty `recipes` list is left behind.
  ASSERT_TRUE(save_verify_recipes(sandbox, "/home/velk/code/p", {}));
  EXPECT_EQ(sandbox.scripts.back(), "rm -f '/home/velk/code/p/.velk/verify.json'");
  ASSERT_TRUE(save_verify_recipes(sandbox, "/home/velk/code/p", read_recipes(R"({"recipes":[{"run":"make"}]})")));
  EXPECT_EQ(sandbox.scripts.back(), "mkdir -p '/home/velk/code/p/.velk'");
  EXPECT_NE(sandbox.files["/home/velk/code/p/.velk/verify.json"].find("\"run\": \"make\""), std::string::npos);

  // Switching off adds the server to the off list and leaves it in the on list; the unrelated
  // `keep` must survive the rewrite.
  ASSERT_TRUE(toggle_mcp_server(sandbox, "/home/velk/code/p", "s", true));
  auto written = json::parse(sandbox.files["/home/velk/code/p/.velk/settings.local.json"]);
  EXPECT_EQ((*written)["disabledMcpjsonServers"], Json::array({"s"}));
  EXPECT_EQ((*written)["enabledMcpjsonServers"], Json::array({"s"}));
  EXPECT_EQ((*written)["keep"], 1);

  ScriptedSandbox commented([](const std::string& script) {
    return ok_output(script.starts_with("cat ") ? "{ // mine\n}" : "");
  });
  auto refused = toggle_mcp_server(commented, "/home/velk/code/p", "s", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The file is no plain JSON – please edit it by hand.");
  EXPECT_TRUE(commented.files.empty());
}

TEST(HooksKey, FollowsTheHooksContent) {
  Hooks h;
  h.SessionEnd = {Matcher{"", {HookCmd{"echo bye", std::nullopt}}}};
  std::string text = hooks_config_text(h);
  EXPECT_EQ(text.rfind(R"({"after_edit":"","after_turn":"","PreToolUse":[],)", 0), 0u);
  EXPECT_NE(text.find(R"("SessionEnd":[{"matcher":"","hooks":[{"command":"echo bye","timeout":null}]}])"),
            std::string::npos);
  std::string key = hooks_trust_key(h);
  // Six characters for "hooks:" and 24 for the digest.
  EXPECT_EQ(key.size(), 6u + 24u);
  // One changed command gives another key, so trust given to the old hooks does not cover the new
  // ones.
  h.SessionEnd[0].hooks[0].command = "echo hi";
  EXPECT_NE(hooks_trust_key(h), key);
}

}  // namespace
}  // namespace velk::code
