#pragma once
// The pieces of the chat task's system prompt that come from the project's installation: the MCP
// tools of connected services, the programs already installed in the sandbox, the user's name and
// the live desktop's screen line, plus the prompt-cache key and the token shares shown with the
// context use. Model texts are German for German users and English otherwise; the screen label
// also exists in Spanish.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/services.hpp"
#include "i18n/i18n.hpp"

namespace velk::agent {

// Tool lines of ready servers; a server that is not ready gives "- <server> (starting)". With 15
// or more tools in all the short form (name and first sentence) is used and at most 200 lines are
// listed, else the long form (name and arguments) and at most 60. Empty when no line exists.
std::string mcp_tools_section(const std::vector<McpServer>& servers);

// The vault note of kind "notiz" titled "Installierte Programme" (ASCII case ignored): its lines
// that are not "# " headings, cut to 800 characters, under the heading. Empty without such a note
// or when nothing is listed.
std::string installed_programs_section(const std::vector<MemoryPort::Note>& notes, i18n::Lang lang);

// The line naming the person the agent works for; empty without a name.
std::string user_name_line(std::string_view name, i18n::Lang lang);

// "\n\nScreen of the live desktop: <size text>"; empty when there is no size text.
std::string screen_size_line(std::string_view size_text, i18n::Lang lang);

// The skill marker and the skill's prompt, appended to the task message.
std::string chosen_skill_block(std::string_view skill_prompt);

// "chat:" and the first 16 bytes of the system prompt's SHA-256 as 32 hex digits.
std::string prompt_cache_key(std::string_view system_prompt);

// A text's share of the context, in tokens: its characters divided by 3.
std::uint64_t token_share(std::string_view text);

}  // namespace velk::agent
