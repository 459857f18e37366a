#pragma once
// The pieces of the chat task's system prompt that come from the project's installation: the
// programs already installed in the sandbox, the user's name and the skills the user chose, plus
// the prompt-cache key and the token shares shown with the context use. Model texts are German for
// German users and English otherwise.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/services.hpp"
#include "i18n/i18n.hpp"

namespace velk::agent {

// The vault note of kind "notiz" titled "Installierte Programme" (ASCII case ignored): its lines
// that are not "# " headings, cut to 800 characters, under the heading. Empty without such a note
// or when nothing is listed.
std::string installed_programs_section(const std::vector<MemoryPort::Note>& notes, i18n::Lang lang);

// The line naming the person the agent works for; empty without a name.
std::string user_name_line(std::string_view name, i18n::Lang lang);

// The skill marker and the skill's prompt, appended to the task message.
std::string chosen_skill_block(std::string_view skill_prompt);

// "chat:" and the first 16 bytes of the system prompt's SHA-256 as 32 hex digits.
std::string prompt_cache_key(std::string_view system_prompt);

// A text's share of the context, in tokens: its characters divided by 3.
std::uint64_t token_share(std::string_view text);

}  // namespace velk::agent
