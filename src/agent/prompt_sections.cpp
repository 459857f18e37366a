/*
 * Builds small pieces of the chat task's prompt as plain strings, without keeping any state
 * between calls. The optional pieces return an empty string when there is nothing to say and
 * otherwise bring their own leading empty line, so a caller can append them as they come.
 */
#include "agent/prompt_sections.hpp"

#include "code/agent/context.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"

namespace velk::agent {

std::string installed_programs_section(const std::vector<MemoryPort::Note>& notes, i18n::Lang lang) {
  for (const auto& note : notes) {
    // The kind must match exactly, while blanks around the title and its ASCII case do not matter.
    if (note.kind != "notiz" || helpers::to_lower(helpers::trim(note.title)) != "installierte programme") continue;
    std::string list;
    for (auto line : helpers::split_lines(note.text)) {
      if (line.starts_with("# ")) continue;
      list += std::string(line) + "\n";
    }
    std::string trimmed(helpers::trim(list));
    // Ends the search as well: a later note with the same title is not looked at.
    if (trimmed.empty()) return {};
    return std::string(lang == i18n::Lang::de
                           ? "\n\n# Bereits in der Sandbox installiert (nicht noch einmal installieren)\n"
                           : "\n\n# Already installed in the sandbox (do not install again)\n") +
           llm_client::truncate_chars(trimmed, 800);
  }
  return {};
}

std::string user_name_line(std::string_view name, i18n::Lang lang) {
  if (helpers::trim(name).empty()) return {};
  return i18n::fill(lang == i18n::Lang::de
                        ? "\n\nDie Person, für die du arbeitest, heißt {0}. Sprich sie in deinen Antworten ab und zu "
                          "mit diesem Namen an."
                        : "\n\nThe person you work for is called {0}. Address them by this name now and then in your "
                          "answers.",
                    {helpers::trim(name)});
}

std::string chosen_skill_block(std::string_view skill_prompt) {
  return "\n\n[VELK: the user chose this skill – follow it.]\n" + std::string(skill_prompt);
}

std::string prompt_cache_key(std::string_view system_prompt) {
  return "chat:" + code::agent::short_digest(system_prompt);
}

// Integer division rounds down, so a text of one or two characters has a share of 0.
std::uint64_t token_share(std::string_view text) { return helpers::char_count(text) / 3; }

}  // namespace velk::agent
