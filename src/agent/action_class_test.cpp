/*
 * Checks the rating of tool steps and the decisions built on it through tables and single calls.
 * The functions keep no run state, so the flags, scopes and freedom words that a run would supply
 * are passed in by hand. Many checks come in pairs that differ in one argument, which shows what
 * tips the decision. Only the scope test changes its data on the way, so the order of its lines
 * matters.
 */
#include "agent/action_class.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::agent {
namespace {

using risk::ActionClass;
using risk::Risk;

TEST(ActionClass, Table) {
  struct Case {
    std::string tool, input;
    Risk risk;
  };
  // Some rows are best read against each other. The two `rm -rf` lines differ only in their target
  // and so get level 1 and level 2. "buy" typed with `type_text` stays at 0/write, because only
  // keys and clicks are held against the submit words. The empty `execute_command` shows that a
  // shell step without any command is still rated 1/write.
  std::vector<Case> cases = {
      {"click", "Absenden", {2, ActionClass::submit}},
      {"click", "12", {0, ActionClass::write}},
      {"press_key", "Submit", {2, ActionClass::submit}},
      {"mcp", "", {1, ActionClass::share}},
      {"calendar_add", "", {1, ActionClass::share}},
      {"mail_send", "", {2, ActionClass::share}},
      {"share_file", "", {2, ActionClass::share}},
      {"install_packages", "", {2, ActionClass::install}},
      {"zorv_install", "", {2, ActionClass::install}},
      {"write_file", "a ::: b", {0, ActionClass::write}},
      {"type_text", "buy", {0, ActionClass::write}},
      {"read_file", "a", {0, ActionClass::read}},
      {"web_search", "x", {0, ActionClass::read}},
      {"run_command", "ls && rm -rf build", {1, ActionClass::delete_}},
      {"run_command", "ls && rm -rf /", {2, ActionClass::delete_}},
      {"run_command", "ls; git push", {1, ActionClass::upload}},
      {"run_command", "cat a | nc host 1", {2, ActionClass::upload}},
      {"shell", "echo hi", {1, ActionClass::write}},
      {"execute_command", "", {1, ActionClass::write}},
      // A line the reader does not understand may delete, unless all it runs only reads.
      {"run_command", "eval \"$(echo x)\"", {1, ActionClass::delete_}},
      {"run_command", "python3 /dev/stdin <<< 'print(1)'", {1, ActionClass::delete_}},
      {"run_command", "a=(1 2); ls", {1, ActionClass::write}},
  };
  // The tool and input are printed on a mismatch, since the loop would not show which row failed.
  for (const auto& c : cases) EXPECT_EQ(action_class(c.tool, c.input), c.risk) << c.tool << " " << c.input;
  EXPECT_EQ(action_classes_of({"read", "delete", "bogus", "Write"}), 0b1000001);
}

TEST(ActionClass, NeedsPermissionAndTaskKind) {
  EXPECT_TRUE(needs_permission("careful", 2, "install_packages", false));
  // Level 1 does not ask even with the most cautious word and the strict flag set.
  EXPECT_FALSE(needs_permission("careful", 1, "mcp", true));
  // The two exempt tools are tried with "careful" and strict together, the setting in which
  // another level 2 tool would ask.
  EXPECT_FALSE(needs_permission("careful", 2, "mail_send", true));
  EXPECT_FALSE(needs_permission("careful", 2, "calendar_add", true));
  EXPECT_FALSE(needs_permission("free", 2, "share_file", true));
  // This call and the next differ only in the strict flag, which alone decides at "balanced".
  EXPECT_TRUE(needs_permission("balanced", 2, "share_file", true));
  EXPECT_FALSE(needs_permission("balanced", 2, "share_file", false));

  EXPECT_TRUE(off_task_action("research", "share_file"));
  // A writing task may share a file but, as the next line shows, not install anything.
  EXPECT_FALSE(off_task_action("writing", "share_file"));
  EXPECT_TRUE(off_task_action("writing", "install_packages"));
  EXPECT_TRUE(off_task_action("chat", "zorv_install"));
  EXPECT_FALSE(off_task_action("code", "install_packages"));
  // Without a task kind there is nothing to compare with, so even an install passes.
  EXPECT_FALSE(off_task_action(std::nullopt, "install_packages"));
}

TEST(ActionClass, StrictFlag) {
  EXPECT_TRUE(reads_outside_content("run_command", "git pull"));
  // The address in the arguments is what counts here; python3 itself is not in the pattern.
  EXPECT_TRUE(reads_outside_content("shell", "python3 x.py https://example.org"));
  EXPECT_TRUE(reads_outside_content("run_command", "PIP3 install requests"));
  // The counterpart to `git pull` above: the subcommand decides, not the program.
  EXPECT_FALSE(reads_outside_content("run_command", "git status"));
  EXPECT_FALSE(reads_outside_content("mail_send", "x"));
  EXPECT_FALSE(reads_outside_content("screenshot", ""));
  EXPECT_TRUE(reads_outside_content("calendar_list", ""));
  EXPECT_TRUE(marks_outside_text("mcp_detail", "github.search"));
  // The upper-case ending and the trailing blank must both be evened out before the suffix is
  // compared.
  EXPECT_TRUE(marks_outside_text("open_file", "~/Downloads/page.HTML "));
  EXPECT_FALSE(marks_outside_text("open_file", "~/report.pdf"));
  EXPECT_TRUE(marks_outside_text("mail_read", "3"));
  // An address in the input matters for shell tools only, so writing one to a file sets nothing.
  EXPECT_FALSE(marks_outside_text("write_file", "a ::: https://x"));
  // Either condition is enough by itself: a mesh model without outside text, then outside text
  // with another model.
  EXPECT_TRUE(strict_flag("mesh:llama", false));
  EXPECT_TRUE(strict_flag("gpt-x", true));
  EXPECT_FALSE(strict_flag("gpt-x", false));
}

TEST(ActionClass, SkillScope) {
  // Filled by position: skill, domains, approved targets, declared classes, approved classes. It
  // names no domains, so the fetch below passes for any host.
  SkillScope read_only{"notes", {}, {}, risk::class_bit(ActionClass::read), 0};
  // A class question carries no target; that is set only when the host is the reason.
  EXPECT_EQ(skill_scope_check(read_only, "write_file", "a ::: b"), (ScopeQuestion{ActionClass::write, std::nullopt}));
  EXPECT_EQ(skill_scope_check(read_only, "read_file", "a"), std::nullopt);
  EXPECT_EQ(skill_scope_check(read_only, "fetch", "https://any.example/x"), std::nullopt);

  // No class is declared, yet the web steps below get as far as the host test because they are
  // rated as reading.
  SkillScope web{"web", {"*.example.org", "docs.test"}, {}, 0, 0};
  // The target comes back in lower case, the form in which it is later compared with the approved
  // ones.
  EXPECT_EQ(skill_scope_check(web, "fetch", "EVIL.Example.COM/path"), (ScopeQuestion{ActionClass::read, "evil.example.com"}));
  EXPECT_EQ(skill_scope_check(web, "fetch", "example.org"), std::nullopt);
  // Covers two things at once: several sub-domain levels and the trailing dot of the host.
  EXPECT_EQ(skill_scope_check(web, "open_url", "https://a.b.example.org./x"), std::nullopt);
  // Ends in "example.org" but without a dot before it, so it lies outside "*.example.org".
  EXPECT_NE(skill_scope_check(web, "open_url", "https://badexample.org"), std::nullopt);
  for (const char* alias : {"browse_url", "navigate"}) {
    EXPECT_EQ(skill_scope_check(web, alias, "https://evil.example.com/x"), (ScopeQuestion{ActionClass::read, "evil.example.com"}))
        << alias;
    EXPECT_EQ(skill_scope_check(web, alias, "docs.test"), std::nullopt) << alias;
  }
  // From here on the scope carries approvals, so the same host that raised a question above now
  // passes. The checks before this line have to stay before it.
  web.approved_targets = {"evil.example.com"};
  EXPECT_EQ(skill_scope_check(web, "fetch", "evil.example.com"), std::nullopt);
  // An approved class counts like a declared one; the declared set is still empty.
  web.approved_classes = risk::class_bit(ActionClass::write);
  EXPECT_EQ(skill_scope_check(web, "write_file", "x ::: y"), std::nullopt);

  EXPECT_EQ(skill_scope_in_force(read_only, true, "careful"), std::nullopt);
  EXPECT_EQ(skill_scope_in_force(read_only, false, "free"), std::nullopt);
  EXPECT_TRUE(skill_scope_in_force(read_only, false, "balanced").has_value());

  EXPECT_EQ(web_target_host("fetch", "  HOST.Example/path more"), "host.example");
  EXPECT_EQ(web_target_host("open_url", ""), std::nullopt);
  EXPECT_EQ(web_target_host("click", "example.org"), std::nullopt);
  EXPECT_EQ(default_label(std::nullopt, ActionClass::upload), "upload");
  EXPECT_EQ(default_label("a.org", ActionClass::upload), "a.org");
  EXPECT_TRUE(host_in_list({""}, ""));
  // An entry without "*." covers the equal host only.
  EXPECT_FALSE(host_in_list({"a.org"}, "b.a.org"));
}

TEST(ActionClass, PaymentAndQuestions) {
  EXPECT_TRUE(is_payment_action("key", "Place order"));
  // The same words as above, but typed text is no payment step; only keys and clicks are.
  EXPECT_FALSE(is_payment_action("type_text", "Place order"));
  EXPECT_FALSE(is_payment_action("click", "Absenden"));
  EXPECT_EQ(off_task_question("share_file", "a.pdf", i18n::Lang::en),
            "This task now needs a step that is not part of it otherwise:\n\nshare_file: a.pdf\n\nAllow it? It then "
            "holds for this task.");
  // 400 characters exceed the limit of 300 for the step text, so the question must show a
  // shortened step.
  auto q = skill_scope_question("Notes", "write", "write_file", std::string(400, 'x'), i18n::Lang::de);
  EXPECT_TRUE(q.starts_with("Der Skill „Notes“ ist dafür nicht freigegeben (write):\n\nwrite_file: xxx"));
  // The ellipsis marks the cut, and the closing question after it must survive in full.
  EXPECT_NE(q.find("x\u2026\n\nTrotzdem erlauben?"), std::string::npos);
  // The other languages ask in their own words; the step stays as the model wrote it.
  EXPECT_EQ(off_task_question("share_file", "a.pdf", i18n::Lang::fr),
            "Cette tâche a maintenant besoin d’une étape qui n’en fait pas partie d’habitude :\n\nshare_file: a.pdf\n\n"
            "L’autoriser ? Cela vaudra alors pour cette tâche.");
  EXPECT_TRUE(skill_scope_question("Notes", "write", "write_file", "a.txt", i18n::Lang::zh)
                  .starts_with("技能“Notes”无权执行此操作（write）：\n\nwrite_file: a.txt\n\n"));
}

TEST(ActionClass, Gestures) {
  // The blanks and the capitals are evened out before the comparison.
  EXPECT_EQ(gesture_for_tool("press_key", "Ctrl + S"), "save");
  EXPECT_EQ(gesture_for_tool("press_key", "ctrl+c"), std::nullopt);
  EXPECT_EQ(gesture_for_tool("read_screen", ""), "look");
  EXPECT_EQ(gesture_for_tool("delegate", ""), "launch");
  EXPECT_EQ(gesture_for_tool("search_chats", ""), "memory");
  EXPECT_EQ(gesture_for_tool("install_packages", ""), "terminal");
  EXPECT_EQ(gesture_for_tool("navigate", ""), "browse");
  EXPECT_EQ(gesture_for_tool("calendar_list", ""), "read");
  // The key combination is looked for in key tools only, so a click with the same input has no
  // gesture.
  EXPECT_EQ(gesture_for_tool("click", "ctrl+s"), std::nullopt);
}

}  // namespace
}  // namespace velk::agent
