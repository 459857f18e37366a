// The hook runner: matchers, answers, the records, and a project's hooks from
// .claude/settings.json run in a real sandbox.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "code/hooks/hooks.hpp"
#include "code/mod/sandbox.hpp"
#include "code/program_sandbox/program_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "testkit/skip.hpp"

namespace velk::code::hooks {
namespace {

// Covers the three ways a matcher can apply: empty or "*" for everything, a regex over the full
// name, and literal comparison when the regex does not compile.
TEST(Matcher, FullMatchRegexWithExactFallback) {
  struct Case {
    std::string pattern, target;
    bool applies;
  };
  // " * " shows that patterns are trimmed, "edit" that case matters, and "MultiEdit" that a
  // partial match is not enough. An empty target is matched by "" and ".*" but not by "Bash".
  std::vector<Case> cases = {
      {"", "Bash", true},          {" * ", "Anything", true},      {"Edit|Write", "Edit", true},
      {"Edit|Write", "Write", true}, {"Edit|Write", "MultiEdit", false}, {"edit", "Edit", false},
      {"mcp__github__.*", "mcp__github__search", true}, {"mcp__github__.*", "mcp__gitlab__x", false},
      {"[", "[", true},            {"[", "Bash", false},           {"Bash", "", false},
      {"", "", true},              {".*", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matcher_applies(c.pattern, c.target), c.applies) << c.pattern << " / " << c.target;
}

// A missing timeout and a timeout of 0 differ: the first takes the default of 60, the second is
// raised to the lower bound of 1.
TEST(Timeout, DefaultAndClamp) {
  EXPECT_EQ(hook_timeout(HookCmd{"x", std::nullopt}), 60u);
  EXPECT_EQ(hook_timeout(HookCmd{"x", 0}), 1u);
  EXPECT_EQ(hook_timeout(HookCmd{"x", 3600}), 600u);
  EXPECT_EQ(hook_timeout(HookCmd{"x", 30}), 30u);
}

// Repeats the last step of run_hooks on hand-made results, so the answer rules can be tested
// without threads or a sandbox. The order of the results is the order of folding.
HookOutcome fold(std::string_view event, const std::vector<HookResult>& results) {
  HookOutcome o;
  for (const HookResult& r : results) parse_hook_answer(event, r, o);
  return o;
}

// Each result lists standard output, standard error and exit code, in that order.
TEST(Answers, ExitCodes) {
  auto block_out = fold("PreToolUse", {{"from stdout", "", 2}});
  EXPECT_EQ(block_out.decision, Decision::block);
  EXPECT_EQ(block_out.reason, "from stdout");
  EXPECT_EQ(fold("PreToolUse", {{"", "", 2}}).reason, "Blocked by a hook.");
  // Two rules in one case: error text is preferred to output as the reason, and a second block
  // does not replace the first one's reason.
  EXPECT_EQ(fold("PreToolUse", {{"out", "err", 2}, {"", "second", 2}}).reason, "err");

  // The 1000 characters are cut to 400 plus an ellipsis. A failing hook leaves the decision alone,
  // so it does not block the tool.
  auto failed = fold("PostToolUse", {{"", std::string(1000, 'e'), 3}});
  EXPECT_EQ(failed.decision, Decision::none);
  EXPECT_EQ(failed.messages, "hook failed (exit code 3): " + std::string(400, 'e') + "…");
  // A timeout reaches the parser as plain exit code 124 and takes the same path as other failures.
  EXPECT_EQ(fold("PostToolUse", {{"", "Command timed out after 1s and was killed.", 124}}).messages,
            "hook failed (exit code 124): Command timed out after 1s and was killed.");

  EXPECT_EQ(fold("SessionStart", {{"plain text", "", 0}}).context, "plain text");
  // Plain text from several hooks is joined in result order, one line break between the texts.
  EXPECT_EQ(fold("UserPromptSubmit", {{"a", "", 0}, {"b", "", 0}}).context, "a\nb");
  EXPECT_EQ(fold("PostToolUse", {{"plain text", "", 0}}).messages, "plain text");
  // 42 parses as JSON but is no object, so it must not show up as a message; empty output adds
  // nothing either.
  EXPECT_EQ(fold("PostToolUse", {{"42", "", 0}}), HookOutcome{});
  EXPECT_EQ(fold("PostToolUse", {{"", "", 0}}), HookOutcome{});
}

TEST(Answers, JsonKeys) {
  auto blocked = fold("PreToolUse", {{R"({"decision":"block","reason":"no rm"})", "", 0}});
  EXPECT_EQ(blocked.decision, Decision::block);
  EXPECT_EQ(blocked.reason, "no rm");
  // The specific allow beats the top-level block of the same answer, since only one word per
  // answer reaches decide.
  auto specific = fold("PreToolUse",
                       {{R"({"decision":"block","hookSpecificOutput":{"permissionDecision":"allow"}})", "", 0}});
  EXPECT_EQ(specific.decision, Decision::allow);

  // Across two answers the stricter one wins: the deny replaces the ask together with its reason.
  auto ask_block = fold("PreToolUse", {{R"({"decision":"ask","reason":"a"})", "", 0}, {R"({"decision":"deny","reason":"b"})", "", 0}});
  EXPECT_EQ(ask_block.decision, Decision::block);
  EXPECT_EQ(ask_block.reason, "b");
  // Between equally strict answers the first reason stays.
  auto two_blocks = fold("PreToolUse", {{R"({"decision":"block","reason":"first"})", "", 0}, {R"({"decision":"block","reason":"second"})", "", 0}});
  EXPECT_EQ(two_blocks.reason, "first");
  // "approve" counts as allow, and a later ask still overrides it.
  auto allow_ask = fold("PreToolUse", {{R"({"decision":"approve"})", "", 0}, {R"({"decision":"ask","reason":"why"})", "", 0}});
  EXPECT_EQ(allow_ask.decision, Decision::ask);
  EXPECT_EQ(allow_ask.reason, "why");
  EXPECT_EQ(fold("PreToolUse", {{R"({"decision":"block"})", "", 0}}).reason, "Blocked by a hook.");
  // An unknown word leaves the decision at none instead of blocking.
  EXPECT_EQ(fold("PreToolUse", {{R"({"decision":"maybe"})", "", 0}}).decision, Decision::none);

  EXPECT_EQ(fold("Stop", {{R"({"continue":false})", "", 0}}).stop, "A hook ended the turn.");
  // An empty stopReason still stops the turn with an empty text. Only a missing one takes the
  // default text, so callers must test whether stop is set, not whether it is empty.
  EXPECT_EQ(fold("Stop", {{R"({"continue":false,"stopReason":""})", "", 0}}).stop, "");
  // The reason alone does nothing without "continue" set to false.
  EXPECT_EQ(fold("Stop", {{R"({"stopReason":"alone"})", "", 0}}).stop, std::nullopt);
  // For stop texts the last hook wins, the reverse of the rule for block reasons.
  EXPECT_EQ(fold("Stop", {{R"({"continue":false,"stopReason":"one"})", "", 0}, {R"({"continue":false,"stopReason":"two"})", "", 0}}).stop,
            "two");

  EXPECT_EQ(fold("PostToolUse", {{R"({"systemMessage":" note ","suppressOutput":true})", "", 0}}).messages, "");
  EXPECT_EQ(fold("PostToolUse", {{R"({"systemMessage":" note "})", "", 0}}).messages, "note");
  EXPECT_EQ(fold("SessionStart", {{R"({"hookSpecificOutput":{"additionalContext":"  ctx  "}})", "", 0}}).context, "ctx");
  // updatedInput counts only inside hookSpecificOutput; at the top level it is ignored.
  EXPECT_EQ(fold("PreToolUse", {{R"({"updatedInput":{"command":"ls"}})", "", 0}}).updated_input, std::nullopt);
  // Both hooks rewrite the command, and the first rewrite stays.
  auto updated = fold("PreToolUse", {{R"({"hookSpecificOutput":{"updatedInput":{"command":"ls"}}})", "", 0},
                                     {R"({"hookSpecificOutput":{"updatedInput":{"command":"pwd"}}})", "", 0}});
  ASSERT_TRUE(updated.updated_input);
  EXPECT_EQ(json::dump(*updated.updated_input), R"({"command":"ls"})");
}

// Reads records from JSON as settings would hold them. The extra "type" key in the first case is
// accepted and has no place in HookCmd.
TEST(Records, ReadLikeTheProjectFilesSay) {
  auto one = deserialize_hooks(R"({"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"check.sh"}]}]})");
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->PreToolUse.size(), 1u);
  EXPECT_EQ(one->PreToolUse[0].hooks[0], (HookCmd{"check.sh", std::nullopt}));
  // A null timeout reads like a missing one, and a missing matcher becomes the empty string, which
  // applies to every target.
  auto null_timeout = deserialize_hooks(R"({"Stop":[{"hooks":[{"command":"x","timeout":null}]}]})");
  ASSERT_TRUE(null_timeout);
  EXPECT_EQ(null_timeout->Stop[0].hooks[0].timeout, std::nullopt);
  EXPECT_EQ(null_timeout->Stop[0].matcher, "");
  // Reading is strict: an exponent number, a quoted number, a negative number, null for a list or
  // a text, and a repeated key each reject the whole record.
  for (std::string bad : {R"({"Stop":[{"hooks":[{"command":"x","timeout":1e2}]}]})",
                          R"({"Stop":[{"hooks":[{"command":"x","timeout":"30"}]}]})",
                          R"({"Stop":[{"hooks":[{"command":"x","timeout":-1}]}]})", R"({"PreToolUse":null})",
                          R"({"after_edit":null})", R"({"Stop":[],"Stop":[]})"}) {
    EXPECT_FALSE(deserialize_hooks(bad)) << bad;
  }
  // In the array form the values go to fields by position, so changing the field order would
  // change what such a record means.
  auto array = deserialize_hooks(R"(["fmt $FILE","notify"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->after_edit, "fmt $FILE");
  EXPECT_EQ(array->after_turn, "notify");
  EXPECT_TRUE(holds_hooks(*array));
  Hooks empty;
  EXPECT_FALSE(holds_hooks(empty));
  // Three spaces are not empty, yet they hold no command to run.
  empty.after_turn = "   ";
  EXPECT_FALSE(holds_hooks(empty));
  // The text form writes empty fields too and keeps this order.
  EXPECT_EQ(hooks_config_text(Hooks{}),
            R"({"after_edit":"","after_turn":"","PreToolUse":[],"PostToolUse":[],"UserPromptSubmit":[],"Stop":[],)"
            R"("SubagentStop":[],"SessionStart":[],"SessionEnd":[],"PreCompact":[],"Notification":[]})");
  auto perms = deserialize_permissions(R"({"allow":["bash:ls"],"deny":["bash:rm"]})");
  ASSERT_TRUE(perms);
  EXPECT_EQ(perms->deny, std::vector<std::string>{"bash:rm"});
}

// A sandbox that counts its runs and never has any.
class CountingSandbox final : public Sandbox {
 public:
  // Atomic because run_hooks calls run from several threads at once.
  std::atomic<int> runs{0};
  ShellOutput run(std::string_view, std::uint32_t, const ScriptEnv&) override {
    ++runs;
    return {};
  }
  std::expected<void, std::string> write_file(std::string_view, std::string_view) override { return {}; }
  std::expected<std::string, FileReadError> read_file(std::string_view, std::uint64_t) override { return ""; }
};

// The first matcher misses the target "Bash" and the second holds only a blank command, so the
// command list stays empty and run_hooks returns before it starts a thread.
TEST(Runner, NoCommandTouchesNoSandbox) {
  CountingSandbox sandbox;
  std::vector<Matcher> matchers = {Matcher{"Edit", {HookCmd{"x", std::nullopt}}}, Matcher{"", {HookCmd{"   ", 1}}}};
  Json payload{{"hook_event_name", "PreToolUse"}};
  EXPECT_EQ(run_hooks(sandbox, payload, matchers, "Bash", "/home/velk/code/p"), HookOutcome{});
  EXPECT_EQ(sandbox.runs, 0);
}

// "a" appears under two matchers and runs once, while " a" differs by its space and runs as well:
// three entries, two runs.
TEST(Runner, SameCommandTextRunsOnce) {
  CountingSandbox sandbox;
  std::vector<Matcher> matchers = {Matcher{"", {HookCmd{"a", std::nullopt}, HookCmd{" a", std::nullopt}}},
                                   Matcher{"*", {HookCmd{"a", 5}}}};
  run_hooks(sandbox, Json{{"hook_event_name", "Stop"}}, matchers, "", "/p");
  EXPECT_EQ(sandbox.runs, 2);
}

// The apostrophe in the folder name tests the quoting: the quoted string closes, an escaped
// apostrophe follows, and a new quoted string opens. The payload's own quotes pass unchanged.
TEST(Runner, ScriptFeedsThePayloadInTheProjectFolder) {
  std::string script = hook_script("cat", "/home/velk/code/it's", R"({"a":1})");
  EXPECT_EQ(script,
            "export CLAUDE_PROJECT_DIR='/home/velk/code/it'\\''s' VELK_PROJECT_DIR='/home/velk/code/it'\\''s'\n"
            "cd '/home/velk/code/it'\\''s' 2>/dev/null || cd ~\n{\ncat\n} <<'VELK_HOOK_JSON'\n{\"a\":1}\nVELK_HOOK_JSON\n");
}

class SandboxHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests need a real sandbox, so without bubblewrap they end here, before anything is
    // created.
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    box_.emplace();
    sandbox_ = program_sandbox(sandbox::new_sandbox_handle());
  }
  // Declared before sandbox_ and therefore destroyed after it, so the fixture lets go of the
  // handle first.
  std::optional<sandbox_channel::testing::TestSandbox> box_;
  std::shared_ptr<Sandbox> sandbox_;
};

// Follows a hook the whole way: settings file, loaded config, payload, script in the sandbox,
// folded outcome, and the rewrite applied to the call.
TEST_F(SandboxHooks, ProjectHooksFromClaudeSettings) {
  const std::string project = "/home/velk/code/hooked";
  // Four hook programs: one refuses rm, one asks about git push, one allows ls, one rewrites the
  // command of a read-only check; each reads the payload from its standard input.
  ASSERT_TRUE(sandbox_->write_file(project + "/.claude/hooks/guard.sh",
                                   "#!/bin/sh\nin=$(cat)\ncase \"$in\" in\n"
                                   "  *'rm -rf'*) echo \"no deleting in $VELK_PROJECT_DIR\" >&2; exit 2;;\n"
                                   "  *'git push'*) echo '{\"hookSpecificOutput\":{\"permissionDecision\":\"ask\","
                                   "\"permissionDecisionReason\":\"pushing needs you\"}}';;\n"
                                   "  *'\"ls'*) echo '{\"decision\":\"approve\",\"systemMessage\":\"listing is fine\"}';;\n"
                                   "  *'cat secret'*) echo '{\"hookSpecificOutput\":{\"updatedInput\":{\"command\":\"cat README.md\"}}}';;\n"
                                   "esac\n"));
  // The first command finds its script through the exported CLAUDE_PROJECT_DIR, and starting it
  // with sh needs no execute permission. The second leaves a trace of its working folder, and the
  // third serves the failure case below.
  ASSERT_TRUE(sandbox_->write_file(project + "/.claude/settings.json",
                                   R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)"
                                   R"({"type":"command","command":"sh \"$CLAUDE_PROJECT_DIR/.claude/hooks/guard.sh\""},)"
                                   R"({"type":"command","command":"pwd >> /tmp/hook-ran.txt","timeout":5}]},)"
                                   R"({"matcher":"Edit|Write","hooks":[{"command":"exit 7"}]}]}})"));
  ProjectConfig config = load_project_config(*sandbox_, project);
  // Counts matchers, not commands: the "Bash" matcher holds two commands and "Edit|Write" one.
  ASSERT_EQ(config.hooks.PreToolUse.size(), 2u);

  // Builds the payload with the same helpers that name and describe a call, so the matcher target
  // and tool_name agree.
  auto pre = [&](const std::string& command) {
    tools::ToolCall call{"bash", command, {}, {}, false};
    Json payload{{"hook_event_name", "PreToolUse"}, {"session_id", "s1"}, {"cwd", project},
                 {"tool_name", hook_tool_name(call)}, {"tool_input", tool_input_json(call, project)}};
    return run_hooks(*sandbox_, payload, config.hooks.PreToolUse, hook_tool_name(call), project);
  };
  // guard.sh writes to standard error and exits with 2, so its text becomes the block reason.
  HookOutcome blocked = pre("rm -rf build");
  EXPECT_EQ(blocked.decision, Decision::block);
  EXPECT_EQ(blocked.reason, "no deleting in " + project);
  HookOutcome asked = pre("git push origin main");
  EXPECT_EQ(asked.decision, Decision::ask);
  EXPECT_EQ(asked.reason, "pushing needs you");
  HookOutcome allowed = pre("ls -la");
  EXPECT_EQ(allowed.decision, Decision::allow);
  EXPECT_EQ(allowed.messages, "listing is fine");
  HookOutcome rewritten = pre("cat secret.txt");
  // A rewrite alone gives no permission: the decision stays none although updated_input is set.
  EXPECT_EQ(rewritten.decision, Decision::none);
  ASSERT_TRUE(rewritten.updated_input);
  tools::ToolCall call{"bash", "cat secret.txt", {}, {}, false};
  EXPECT_EQ(apply_updated_input(call, *rewritten.updated_input, project).body, "cat README.md");
  // The second command of the matcher ran in the project folder every time.
  auto ran = sandbox_->run("cat /tmp/hook-ran.txt", 10);
  // Four calls give four lines, the blocked one included, because a block is only seen after all
  // commands of a run have ended.
  EXPECT_EQ(ran.out, project + "\n" + project + "\n" + project + "\n" + project + "\n");

  // A write call is named "Write", so it reaches the "Edit|Write" matcher. Exit code 7 only leaves
  // a message, which ends after the colon because the hook printed nothing.
  tools::ToolCall write{"write", "x", {}, {{"path", "a.txt"}}, false};
  HookOutcome failed = run_hooks(*sandbox_, Json{{"hook_event_name", "PreToolUse"}}, config.hooks.PreToolUse,
                                 hook_tool_name(write), project);
  EXPECT_EQ(failed.decision, Decision::none);
  EXPECT_EQ(failed.messages, "hook failed (exit code 7): ");
}

// The command would take 20 seconds but has a limit of 1, so it must come back as exit code 124.
TEST_F(SandboxHooks, SlowHookIsKilledAtItsLimit) {
  std::vector<Matcher> matchers = {Matcher{"", {HookCmd{"sleep 20", 1}}}};
  HookOutcome o = run_hooks(*sandbox_, Json{{"hook_event_name", "PostToolUse"}}, matchers, "Bash", "/home/velk/code/none");
  EXPECT_TRUE(o.messages.starts_with("hook failed (exit code 124): ")) << o.messages;
}

}  // namespace
}  // namespace velk::code::hooks
