#pragma once
// Research mode: the research commands that turn a request into a deep research task, the prompt
// section for it, the source addresses cited in the answer, and the research page and browser tab
// addresses used to show them on the live desktop. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.hpp"

namespace velk::agent {

// The topic of a request that begins with a research command ("/research", "/recherche", ...).
std::optional<std::string> research_command(std::string_view request);
// The prompt section of a research task, asking for `sources` sources (clamped to 3..20).
std::string research_section(std::uint32_t sources);
// The distinct web addresses after the answer's last sources heading, at most `most`.
std::vector<std::string> source_urls(std::string_view answer, std::size_t most);
// The search page of a site named before the first ":" ("youtube: cats", "wiki: Berlin"), or none:
// no colon, no terms, terms that are an address ("https://…"), or a site this table does not know.
// The encyclopedia speaks the user's language; the two shops use its country site where one
// exists.
std::optional<std::string> search_link(std::string_view input, i18n::Lang lang = i18n::current_language());
// The research page's file name for a task text ("recherche.html" when nothing is left).
std::string research_page_name(std::string_view task);
// The sandbox browser's new-tab address for `address`, or none: only http, https and file
// addresses are opened, and the address is percent-encoded so it cannot add to the query.
std::optional<std::string> source_tab_address(std::uint16_t devtools_port, std::string_view address);

// The answer as one self-contained HTML page (headings, paragraphs, lists, bold, web links).
std::string html_page(std::string_view title, std::string_view answer);

}  // namespace velk::agent
