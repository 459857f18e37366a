#pragma once
// The code agent's tool calls as its model writes them: XML-like blocks in the reply text. The
// parser is lenient and never fails; what it does not recognise stays visible text.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::code::tools {

// One old/new pair of an edit call.
struct EditPair {
  std::string old_text;
  std::string new_text;
  bool operator==(const EditPair&) const = default;
};

// One parsed tool block.
struct ToolCall {
  std::string name;                          // canonical tool name, never an alias
  std::string body;                          // between the tags, one edge line break removed each side
  std::vector<EditPair> edits;               // edit calls only
  std::map<std::string, std::string> attrs;  // lower-cased names, entity-decoded values
  bool unclosed = false;                     // the closing tag was missing; the body runs to the end
  bool operator==(const ToolCall&) const = default;
};

struct ParsedReply {
  std::string text;             // what the user reads
  std::vector<ToolCall> calls;  // in reply order; a bare patch block comes last
};

// The 21 canonical tool names, in the order the tools are introduced.
const std::vector<std::string_view>& canonical_tool_names();

// The canonical name of a tag name (matched after ASCII lower-casing), or none.
std::optional<std::string_view> tool_name_table(std::string_view tag_name);

ParsedReply parse_tool_calls(std::string_view reply);

// Old/new pairs of an edit body: <old>/<new> style tag pairs, else SEARCH/REPLACE blocks.
std::vector<EditPair> parse_search_replace(std::string_view body);

// The text between the first occurring opener (tried in list order) and the first closer (in
// list order) found after it, and the text after that closer.
struct Between {
  std::string_view inner;
  std::string_view rest;
};
std::optional<Between> find_between(std::string_view text, const std::vector<std::string_view>& openers,
                                    const std::vector<std::string_view>& closers);

// Without one leading and one trailing line break ("\r\n" or "\n").
std::string_view strip_edge_newlines(std::string_view text);

// The call's path: the first non-blank of the attributes path, file, file_path, filename, dir
// (trimmed); for read and list a one-line body; else empty.
std::string path_attr(const ToolCall& call);

// Attribute readers of the tools. attr: the value as written, empty when absent. attr_num: the
// trimmed value as "+"? digits within 64 bits, else none. attr_true: "1", "yes" or "true" after
// ASCII lower-casing, nothing trimmed.
std::string_view attr(const ToolCall& call, std::string_view name);
std::optional<std::uint64_t> attr_num(const ToolCall& call, std::string_view name);
bool attr_true(const ToolCall& call, std::string_view name);

// The call's input as hooks, sub-agents and the session see it: every attribute as a string
// member, "body" (not for edit and write) and the resolved "path".
nlohmann::json attrs_to_json(const ToolCall& call);

}  // namespace velk::code::tools
