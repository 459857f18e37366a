#pragma once
// Pieces of the chat agent's task prompt and its fixed answers: the environment section, the task
// class hint, the planned-task instruction and run header, the GitHub MCP server entry, the memory
// and answer-style sections, and the answer given when a run stops to save tokens. What comes from
// other subsystems (tool-set notes, the creative-app catalogue, the skills and profile sections,
// the answer style's text) is handed in as text. Texts for models are German for German users and
// English otherwise; texts for the user also exist in Spanish.
#include "i18n/i18n.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::agent {

struct EnvironmentInputs {
  std::string_view intro;
  std::string_view additional_instructions;       // the setting `system_prompt`
  std::vector<std::string> preinstalled_notes;    // one note per installed tool set (empty ones skipped)
  std::string_view app_catalog;                   // the creative apps of the installed tool sets
  std::string_view skills_section;                // in the prompt language
  std::string_view profile_section;               // the user profile, in the prompt language
  bool own_media_key = false;                     // the user's own media-generation key is set
  bool hosted_media = false;                      // media through the hosted plan
};

// The environment section: intro, environment text with the response format and the rule on
// outside content, then the installation's sections and the user's own instructions.
std::string environment_section(const EnvironmentInputs& in, i18n::Lang lang);

// The hint for the task's model class ("code", "quick", "vision", "creative", "reasoning"), or
// the empty text.
std::string code_task_rules(std::string_view model_class, i18n::Lang lang);

// The instruction for planned tasks that report to the phone (English only).
std::string important_instruction(bool important);

// A prompt's run header "[velk:run model=…;effort=…;style=…]\n" and the task text after it.
struct RunHeader {
  std::string text;
  std::optional<std::string> model, effort, style;
  bool operator==(const RunHeader&) const = default;
};
RunHeader style_and_effort(std::string_view prompt, const std::function<bool(std::string_view)>& is_builtin_style);

// The hosted GitHub MCP server the chat agent adds for a connected GitHub account.
struct McpServerEntry {
  std::string name;
  std::string url;
  std::string origin;
  std::vector<std::pair<std::string, std::string>> headers;
  bool operator==(const McpServerEntry&) const = default;
};
// One entry when the option is on and the key, trimmed, is not empty. The address comes from the
// endpoint table ("github_mcp").
std::vector<McpServerEntry> github_mcp_server(bool github_mcp, std::string_view github_key);

// What the memory vault found for the task, as prompt sections; a warning follows when an entry
// was learned from web content.
std::string memory_prompt_sections(std::string_view recipes, std::string_view lessons, std::string_view notes,
                                   i18n::Lang lang);

// The section on answer length and working together on the shared screen, the rule on installing
// missing programs (setting `auto_install`) and the answer style's own instructions.
std::string answer_style_section(bool auto_install, std::string_view style_instructions, i18n::Lang lang);

// The answer when a run stops early to save tokens: the sentence, the reason, then the partial
// text or the last five completed step lines (those beginning with "✓").
std::string token_stop_answer(std::string_view reason, std::string_view partial,
                              const std::vector<std::string>& step_lines, i18n::Lang lang);

}  // namespace velk::agent
