/*
 * Checks how skills reach the agent: the prompt section that lists them, mentions in a task,
 * saving and approving, loading with use_skill, package permissions and the usage count. The tests
 * write skills as folders through the fixture's home, then call the functions under test and
 * compare their texts and results. What a loaded skill holds is a snapshot, so tests that change a
 * record on disk load the skill again. Sandbox work goes to two callbacks that only record what
 * they were asked to do.
 */
#include "skills/agent.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

#include "json/json.hpp"
#include "skills/test_home.hpp"

namespace velk::skills {
namespace {
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so both records start empty. They stand before
// sandbox because its callbacks write to them through this: members are built in this order and
// destroyed in reverse.
struct AgentTest : ::testing::Test {
  testing::TestHome home;
  std::vector<std::pair<std::string, std::string>> uploads;
  std::vector<std::string> commands;
  SkillSandbox sandbox{
      [this](const std::string& folder, const std::string& name, const std::string&) -> std::expected<std::string, std::string> {
        // Keeps the folder and the file name but not the content, and always succeeds with the
        // joined path.
        uploads.emplace_back(folder, name);
        return folder + "/" + name;
      },
      [this](const std::string& command, int) { commands.push_back(command); }};
};

TEST_F(AgentTest, PromptSection) {
  EXPECT_TRUE(prompt_section(i18n::Lang::en).starts_with("\n\n# Skills\nNone yet."));
  // A pending skill does not count as one to offer, so the next two languages still report an
  // empty list.
  home.skill("pending", "name: P\npending: yes\n");
  EXPECT_TRUE(prompt_section(i18n::Lang::de).starts_with("\n\n# Skills\nNoch keine."));
  EXPECT_TRUE(prompt_section(i18n::Lang::fr).starts_with("\n\n# Compétences\nAucune pour l’instant."));
  EXPECT_NE(prompt_section(i18n::Lang::zh).find("save_skill: <名称> ::: "), std::string::npos);
  for (int i = 0; i < 45; ++i) {
    auto f = home.skill("s" + std::to_string(i), "name: S\ndescription: " + std::string(200, 'd') + "\n");
    // Set times make s44 the newest and s0 the oldest, however quickly the folders were written.
    testing::TestHome::touch(f / "SKILL.md", 1000 + i);
  }
  std::string section = prompt_section(i18n::Lang::en);
  EXPECT_TRUE(section.starts_with("\n\n# Skills\nProven instructions."));
  EXPECT_TRUE(prompt_section(i18n::Lang::it).starts_with("\n\n# Abilità\nIstruzioni collaudate. Se una è adatta"));
  // The 200 letters are cut to 160, followed by an ellipsis, which is three bytes in UTF-8.
  EXPECT_NE(section.find("\n- s44: " + std::string(160, 'd') + "\xE2\x80\xA6"), std::string::npos);
  // Of 45 skills the 40 newest are s5 to s44, so s5 is the last one in. The colon in the search
  // text keeps "- s4: " from matching s40 to s44.
  EXPECT_NE(section.find("- s5: "), std::string::npos);
  EXPECT_EQ(section.find("- s4: "), std::string::npos);  // only the 40 newest
  EXPECT_EQ(section.find("pending"), std::string::npos);
}

TEST_F(AgentTest, Mentions) {
  home.skill("report-writer", "name: Report-Writer\n");
  home.skill("deploy", "name: Deploy\n");
  home.skill("usr", "name: usr\n");
  home.skill("revoked", "name: revoked\n");
  (void)memory::write_file(skills_dir() / "revoked" / ".velk-package.json", R"({"revoked": true})");
  // Letter case does not matter and a repeated mention counts once, so five candidates give two
  // skills. They come in the order of the text, not of the alphabet, and the revoked package is
  // left out although it is named.
  auto picked = pick_for_task("Please @Report-Writer do X /deploy and @report-writer again mail@deploy.com /revoked");
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].slug, "report-writer");
  EXPECT_EQ(picked[1].slug, "deploy");
  // Only the first part of a path is taken as a mention, so this text still finds usr.
  EXPECT_EQ(pick_for_task("/usr/bin/env")[0].slug, "usr");
  EXPECT_TRUE(pick_for_task("@x").empty());  // one character is no mention
  std::string long_name = "@" + std::string(70, 'a');
  home.skill(std::string(60, 'a'), "name: long\n");
  EXPECT_EQ(pick_for_task(long_name).size(), 1u);  // cut to 61 characters, slugified to 60
}

TEST_F(AgentTest, SaveToolAndApproval) {
  // Two parts are too few; the answer is the expected format, which the model can follow on its
  // next try.
  EXPECT_EQ(save_skill_tool("Name ::: when").error(),
            "Format: <name> ::: <when it fits, one sentence> ::: <instructions in Markdown>");
  // Only the first two separators split the text. Later ones belong to the instructions, as "step
  // 1 ::: step 2" shows.
  auto saved = save_skill_tool("A ::: b ::: step 1 ::: step 2");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->body, "step 1 ::: step 2");
  EXPECT_TRUE(saved->pending);
  EXPECT_EQ(saved->source, "agent");
  // Saving alone does not make the skill usable; it stays pending until approved.
  EXPECT_FALSE(use_skill_tool("a"));
  EXPECT_TRUE(approval_question(*saved, "de").starts_with("Die KI hat einen Skill für das nächste Mal geschrieben. Übernehmen?\n\nA\nb\n\n"));
  // No answer from the user leaves the skill waiting, neither approved nor deleted, so the next
  // call can still approve it.
  EXPECT_EQ(approval_outcome(*saved, std::nullopt),
            "Skill \"A\" saved; it waits for the user's approval in Settings \xE2\x86\x92 Skills and cannot be used before.");
  EXPECT_EQ(approval_outcome(*saved, true), "Skill \"A\" saved and approved by the user. Next time use_skill a loads it.");
  EXPECT_TRUE(use_skill_tool("a"));
  // Saving under the same name puts the approved skill back to pending, so changed instructions
  // need a new approval.
  auto again = save_skill_tool("A ::: b ::: other");
  ASSERT_TRUE(again && again->pending);
  EXPECT_EQ(approval_outcome(*again, false), "The user did not want this skill; it was deleted.");
  // A refusal removes the whole folder, so the version approved earlier is gone from the store as
  // well.
  EXPECT_FALSE(fs::exists(skills_dir() / "a"));
}

// What use_skill does with a skill it found: its files go to the sandbox (scripts executable), the
// prompt names them, and each use is counted. A pending skill is no skill to use.
TEST_F(AgentTest, UseSkill) {
  home.skill("waiting", "name: Waiting\npending: yes\n");
  EXPECT_FALSE(use_skill_tool("waiting"));

  auto folder = home.skill("tool", "name: Tool\ndescription: when\n", "Run it.");
  fs::create_directories(folder / "tools");
  (void)memory::write_file(folder / "tools/run.sh", "#!/bin/sh\n");
  // The skill is found by its display name, although its folder is "tool".
  auto skill = use_skill_tool("Tool");
  ASSERT_TRUE(skill);
  auto copied = sandbox_skill_dir(*skill, sandbox);
  // The result has two layers: an error, or success with an optional folder. Both must be filled
  // before the folder is used.
  ASSERT_TRUE(copied && *copied);
  EXPECT_EQ(skill_prompt(*skill, *copied),
            "# Skill: Tool\nwhen\n\nRun it.\n\nFiles of this skill (in the sandbox, folder /home/velk/.skills/tool): tools/run.sh");
  // The subfolder becomes part of the upload folder and the name is the bare file name. SKILL.md
  // is not uploaded, since its text goes into the prompt.
  EXPECT_EQ(uploads, (std::vector<std::pair<std::string, std::string>>{{"/home/velk/.skills/tool/tools", "run.sh"}}));
  ASSERT_EQ(commands.size(), 1u);
  // One command covers all scripts of the skill, and the folder is put in quotes for the shell.
  EXPECT_EQ(commands[0], "find '/home/velk/.skills/tool' -type f \\( -name '*.sh' -o -name '*.py' \\) -exec chmod +x {} +");
  record_skill_use("tool");
  record_skill_use("tool");
  auto usage = json::parse(*memory::read_file(usage_path()));
  EXPECT_EQ((*usage)["tool"]["count"], 2);

  // The default sandbox has none of the fixture's callbacks, so the copy ends in an error instead
  // of an empty success.
  auto unset = sandbox_skill_dir(*skill, default_sandbox());
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), "The sandbox is not set up.");
}

// A skill a private task saves is marked private, keeps the mark through the approval, and only
// private tasks see it: in the prompt, by mention, in use_skill and in its list of names.
TEST_F(AgentTest, APrivateTasksSkillIsSeenByPrivateTasksAlone) {
  testing::TestHome::touch(home.skill("open", "name: Open\ndescription: for all\n") / "SKILL.md", 1000);
  auto saved = save_skill_tool("Secret plan ::: when the launch comes ::: Say 7731.", true);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->is_private);
  EXPECT_NE(memory::read_file(skills_dir() / "secret-plan" / "SKILL.md")->find("\nprivate: yes\n"), std::string::npos);
  ASSERT_EQ(approval_outcome(*saved, true), "Skill \"Secret plan\" saved and approved by the user. Next time use_skill "
                                            "secret-plan loads it.");
  // Read from disk again, because saved still holds the state from before the approval.
  ASSERT_TRUE(read_skill_dir(skills_dir() / "secret-plan")->is_private) << "the approval keeps the mark";
  EXPECT_FALSE(save_skill_tool("Plain ::: when ::: Do it.")->is_private);

  struct Case {
    bool private_task;
    bool sees;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.private_task ? "private task" : "ordinary task");
    EXPECT_EQ(prompt_section(i18n::Lang::en, c.private_task).find("secret-plan") != std::string::npos, c.sees);
    EXPECT_NE(prompt_section(i18n::Lang::en, c.private_task).find("- open: for all"), std::string::npos);
    // The open skill is picked in both cases, so the count is 2 with the private one and 1 without
    // it.
    EXPECT_EQ(pick_for_task("Use @secret-plan and @open", c.private_task).size(), c.sees ? 2u : 1u);
    EXPECT_EQ(use_skill_tool("secret-plan", c.private_task).has_value(), c.sees);
  }
}

TEST_F(AgentTest, PackagePermissionsNeedTrust) {
  auto f = home.skill("pkg", "name: Pkg\n");
  (void)memory::write_file(f / ".velk-package.json", R"({"permissions": ["write", "share"], "signed": "valid", "reviewed": false})");
  // A valid signature is not enough: without the review, package_trusted stays false.
  auto skill = use_skill_tool("pkg");
  ASSERT_TRUE(skill && skill->package);
  EXPECT_FALSE(package_trusted(*skill));
  (void)memory::write_file(f / ".velk-package.json", R"({"permissions": ["write"], "signed": "valid", "reviewed": true})");
  // The record was rewritten on disk, and the skill loaded earlier still carries the old one.
  skill = use_skill_tool("pkg");
  ASSERT_TRUE(skill && skill->package);
  EXPECT_TRUE(package_trusted(*skill));
  EXPECT_EQ(skill->package->permissions, (std::vector<std::string>{"write"}));
}

TEST_F(AgentTest, UsageFileThatIsNotJsonStartsOver) {
  home.skill("u", "name: U\n");
  fs::create_directories(skills_dir());
  (void)memory::write_file(usage_path(), "{broken");
  // Text that cannot be parsed is replaced by a new object, so the count starts at 1 and "u" is
  // the only entry.
  record_skill_use("u");
  auto usage = json::parse(*memory::read_file(usage_path()));
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)["u"]["count"], 1);
  EXPECT_EQ(usage->size(), 1u);
}

}  // namespace
}  // namespace velk::skills
