#pragma once
// What the chat agent sees and does of skills. The agent loop calls:
//   - prompt_section(lang): the "# Skills" section of its prompt (usable skills only);
//   - pick_for_task(prompt): the skills the user named with "@" or "/"; for each, copy its files
//     (sandbox_skill_dir) and append the skill (skill_prompt) to the prompt;
//   - the tool save_skill: save_skill_tool(input), then ALWAYS ask the user approval_question(...)
//     (whatever the freedom level: an agent-written skill is never used without the user's yes)
//     and answer the model with approval_outcome(skill, answer);
//   - the tool use_skill: use_skill_tool(input) finds the skill, sandbox_skill_dir copies its
//     files, skill_prompt is the tool's text, record_skill_use counts the use; a package's action
//     classes are usable at once only when package_trusted.
// `private_task` is set for a task of a private project: a skill such a task saves is private, and
// only such tasks see private skills (in the prompt, by mention, in use_skill and its list).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.hpp"
#include "skills/store.hpp"

namespace velk::skills {

std::string prompt_section(i18n::Lang lang, bool private_task = false);
std::vector<Skill> pick_for_task(std::string_view task, bool private_task = false);
// Whether a task sees the skill: private skills only private tasks.
bool visible_to_task(const Skill& skill, bool private_task);
std::string skill_prompt(const Skill& skill, const std::optional<std::string>& sandbox_folder);

// Saves a pending skill of source "agent" from "<name> ::: <when> ::: <instructions>".
std::expected<Skill, std::string> save_skill_tool(std::string_view input, bool private_task = false);
// The yes/no question to the user about a skill the agent wrote (lang: de, es, or anything else
// for English).
std::string approval_question(const Skill& skill, std::string_view lang);
// The tool's result after the question: yes approves, anything else deletes, no answer at all
// leaves the skill pending.
// A failed approval is the error.
std::expected<std::string, std::string> approval_outcome(const Skill& skill, std::optional<bool> plain_yes);

// The usable skill the input names, or none (pending and revoked skills are never found).
std::optional<Skill> use_skill_tool(std::string_view input, bool private_task = false);
void record_skill_use(std::string_view slug);
std::filesystem::path usage_path();

// How skill files reach the sandbox. The default answers that there is no sandbox until the
// sandbox's upload and command runner are wired in (set_default_sandbox).
struct SkillSandbox {
  // Writes a file into a folder below /home/velk; answers the written path.
  std::function<std::expected<std::string, std::string>(const std::string& folder, const std::string& name,
                                                        const std::string& bytes)>
      upload;
  std::function<void(const std::string& command, int timeout_seconds)> run;
};
SkillSandbox default_sandbox();
void set_default_sandbox(SkillSandbox sandbox);

// Copies the skill's files to "/home/velk/.skills/<slug>"; none when it has no files.
std::expected<std::optional<std::string>, std::string> sandbox_skill_dir(const Skill& skill, const SkillSandbox& sandbox);


// A package may use the action classes it names without asking only when its author signature is
// valid, the maker reviewed exactly this content and it is not revoked.
bool package_trusted(const Skill& skill);

}  // namespace velk::skills
