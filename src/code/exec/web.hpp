#pragma once
// The web tools: fetch (a page as text, or a cheaper model's answer about it) and search (the
// results of an HTML search page). Both reach the web from inside the sandbox.
#include <string>
#include <string_view>

#include "code/exec/executor.hpp"

namespace velk::code::exec {

// The page at `address` as text (cut to 25000 bytes), or the answer to `question` about it.
ToolOutput fetch_page(TurnContext& ctx, std::string_view address, std::string_view question);

ToolOutput fetch_tool(TurnContext& ctx, const ToolCall& call);
ToolOutput search_tool(TurnContext& ctx, const ToolCall& call);

// "%XX" to its byte (either case), "+" to a blank, the rest copied; invalid UTF-8 replaced.
std::string form_urldecode(std::string_view text);

// The search results of a result page: "n. title\n   address\n   snippet" lines, at most ten.
std::vector<std::string> search_results(std::string_view body, const std::function<std::string(std::string_view)>& html_to_text);

// The address of the search page for a query.
std::string search_address(std::string_view query);

}  // namespace velk::code::exec
