/*
 * Feeds literal model replies to parse_tool_calls and compares the visible text and the calls that
 * come back, then checks the helpers that work on a parsed call or on a raw body. The larger tests
 * are tables: a row holds an input with its expected result, and one loop runs the rows and prints
 * the row's name or input on a mismatch. Expected calls are built with call(), which sets no edit
 * pairs, so those have a test of their own. No state passes from one test to the next.
 */
#include "code/tools/tool_call.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::code::tools {
namespace {

using Attrs = std::map<std::string, std::string>;

// Builds an expected call. It leaves edits untouched, and the loop that compares these calls does
// not look at edits either.
ToolCall call(std::string name, std::string body = {}, Attrs attrs = {}, bool unclosed = false) {
  ToolCall c;
  c.name = std::move(name);
  c.body = std::move(body);
  c.attrs = std::move(attrs);
  c.unclosed = unclosed;
  return c;
}

TEST(ToolCallParser, BlocksAndVisibleText) {
  // text is what the user still sees: the reply with its tool blocks taken out and the ends
  // trimmed. Markup that is not accepted as a call has to stay in it unchanged.
  struct Case {
    std::string name, reply, text;
    // In the parser's order, which is not always the reply's: a bare patch is listed after the
    // calls made from tags, even where it stands first in the reply.
    std::vector<ToolCall> calls;
  };
  const std::string fence = "```";
  // Several rows come in pairs that mark a border. A missing ">" is repaired only with double
  // quotes and a closing tag of the same name. A reply that breaks off inside an attribute loses
  // the partial tag, while "<rea" stays because no tool name is complete yet. Entities are decoded
  // in one pass: "&amp;lt;" becomes "&lt;", and a second pass would wrongly make it "<".
  std::vector<Case> cases = {
      {"empty reply", "", "", {}},
      {"plain text is trimmed", "  Hello there.\n", "Hello there.", {}},
      {"self-closing read", "I'll look.\n<read path='a.ts'/>\nDone.", "I'll look.\n\nDone.", {call("read", "", {{"path", "a.ts"}})}},
      {"alias and case", "<Read_File path='a.ts'/>", "", {call("read", "", {{"path", "a.ts"}})}},
      {"repeated attribute keeps the last", "<read path='a.ts' path='b.ts'/>", "", {call("read", "", {{"path", "b.ts"}})}},
      {"attribute names are lower-cased", "<read PATH='a.ts'/>", "", {call("read", "", {{"path", "a.ts"}})}},
      {"missing bracket repaired", "<read path=\"a.ts\"</read>", "", {call("read", "", {{"path", "a.ts"}})}},
      {"missing bracket, other closing name", "<read path=\"a.ts\"</list>", "<read path=\"a.ts\"</list>", {}},
      {"missing bracket, single quotes", "<read path='a.ts'</read>", "<read path='a.ts'</read>", {}},
      {"inline code is text", "Use `<read path='a'/>` to read.", "Use `<read path='a'/>` to read.", {}},
      {"fenced block leaves no empty fence", "Look:\n" + fence + "xml\n<read path='a'/>\n" + fence + "\nok", "Look:\n\nok",
       {call("read", "", {{"path", "a"}})}},
      {"unknown tag", "<foo x='1'/> and <h1>", "<foo x='1'/> and <h1>", {}},
      {"unquoted value", "<read path=a.ts/>", "<read path=a.ts/>", {}},
      {"digits in a tag name", "<read2 path='a'/>", "<read2 path='a'/>", {}},
      {"unclosed write", "<write path='a.py'>\nprint(1)\n", "", {call("write", "print(1)", {{"path", "a.py"}}, true)}},
      {"closing tag case must agree", "<Write path='a'>x</write>", "", {call("write", "x</write>", {{"path", "a"}}, true)}},
      {"entities decoded once", "<grep pattern='a &amp;lt; b'/>", "", {call("grep", "", {{"pattern", "a &lt; b"}})}},
      {"quote entities", "<grep pattern='&quot;x&quot;'/>", "", {call("grep", "", {{"pattern", "\"x\""}})}},
      {"body of a block", "<bash>\nnpm test\n</bash>", "", {call("bash", "npm test")}},
      {"bash command attribute", "<bash command='ls'/>", "", {call("bash", "ls", {{"command", "ls"}})}},
      {"bare patch", "*** Begin Patch\n*** Add File: a\n+x\n*** End Patch", "",
       {call("patch", "*** Begin Patch\n*** Add File: a\n+x\n*** End Patch")}},
      {"second bare patch stays text",
       "*** Begin Patch\nA\n*** End Patch\nand\n*** Begin Patch\nB\n*** End Patch", "and\n*** Begin Patch\nB\n*** End Patch",
       {call("patch", "*** Begin Patch\nA\n*** End Patch")}},
      {"partial tag at the end is cut", "Writing now <write path='a", "Writing now", {}},
      {"unfinished tag name stays", "Reading <rea", "Reading <rea", {}},
      {"a bare patch comes after the tag calls", "*** Begin Patch\nX\n*** End Patch\n<read path='r'/>", "",
       {call("read", "", {{"path", "r"}}), call("patch", "*** Begin Patch\nX\n*** End Patch")}},
  };
  for (const auto& c : cases) {
    ParsedReply r = parse_tool_calls(c.reply);
    EXPECT_EQ(r.text, c.text) << c.name;
    // The loop below indexes r.calls by the expected count, so a different count has to end the
    // test here.
    ASSERT_EQ(r.calls.size(), c.calls.size()) << c.name;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(r.calls[i].name, c.calls[i].name) << c.name;
      EXPECT_EQ(r.calls[i].body, c.calls[i].body) << c.name;
      // attrs is a map, so the order in which a tag writes its attributes plays no part. For bash
      // the command attribute stays here and is also copied to the body.
      EXPECT_EQ(r.calls[i].attrs, c.calls[i].attrs) << c.name;
      EXPECT_EQ(r.calls[i].unclosed, c.calls[i].unclosed) << c.name;
    }
  }
}

TEST(ToolCallParser, EveryAliasMapsToItsTool) {
  // One sample alias for each of 21 tools, with a second one for edit. "MultiEdit" shows that the
  // lookup ignores case.
  const std::vector<std::pair<std::string, std::string>> samples = {
      {"view", "read"},          {"list_directory", "list"},    {"find_files", "glob"},     {"rg", "grep"},
      {"write_to_file", "write"}, {"str_replace", "edit"},      {"unified_diff", "patch"},  {"execute_command", "bash"},
      {"check_process", "bash_output"}, {"stop_process", "kill"}, {"mcp_detail", "tools_detail"},
      {"attempt_completion", "done"}, {"web_fetch", "fetch"},   {"open_url", "open"},       {"use_mcp_tool", "mcp"},
      {"ask_followup_question", "ask"}, {"todo_write", "todos"}, {"plan_mode_respond", "plan"}, {"sub_agent", "task"},
      {"web_search", "search"},  {"message_to", "send_message"}, {"MultiEdit", "edit"}};
  for (const auto& [alias, tool] : samples) EXPECT_EQ(tool_name_table(alias), tool) << alias;
  // A canonical name maps to itself, so a name that was already translated can be looked up again
  // without harm.
  for (auto name : canonical_tool_names()) EXPECT_EQ(tool_name_table(name), name);
  // Adding or removing a tool has to change this number, and a new tool wants a sample row above.
  EXPECT_EQ(canonical_tool_names().size(), 21u);
  // Near misses are refused, not guessed: no trimming, no hyphen for an underscore, no plural. The
  // result is nullopt, not an empty name.
  for (std::string_view no : {"read-file", " read", "reads", "", "mcp__x"}) EXPECT_EQ(tool_name_table(no), std::nullopt) << no;
}

TEST(ToolCallParser, WriteBodies) {
  const std::string fence = "```";
  struct Case {
    std::string name, reply, body;
  };
  // A fence goes only if its first line holds nothing but an optional language word and ends in a
  // line break, and if the path is not a Markdown file, where the fence may be content. Removing a
  // fence keeps the line break before the closing one ("echo hi\n"), whereas a plain body or a
  // content wrapper loses the break at its edges.
  std::vector<Case> cases = {
      {"content wrapper", "<write path='a'>  <content>\nhello\n</content> </write>", "hello"},
      {"fence with a language word", "<write path='a.sh'>" + fence + "sh\necho hi\n" + fence + "</write>", "echo hi\n"},
      {"fence kept for Markdown", "<write path='a.MD'>" + fence + "sh\necho hi\n" + fence + "</write>",
       fence + "sh\necho hi\n" + fence},
      {"fence with a title stays", "<write path='a'>" + fence + "sh title\necho hi\n" + fence + "</write>",
       fence + "sh title\necho hi\n" + fence},
      {"fence without a line break stays", "<write path='a'>" + fence + "x" + fence + "</write>", fence + "x" + fence},
      {"empty body takes content", "<write path='a' content='x'/>", "x"},
      {"one pair gives its new text", "<write path='a'><old>o</old><new>n</new></write>", "n"},
      {"plain body", "<write path='a'>\nline\n</write>", "line"},
  };
  for (const auto& c : cases) {
    auto r = parse_tool_calls(c.reply);
    ASSERT_EQ(r.calls.size(), 1u) << c.name;
    EXPECT_EQ(r.calls[0].body, c.body) << c.name;
  }
}

TEST(ToolCallParser, EditPairs) {
  auto r = parse_tool_calls("<edit path='a'><old>a</old><new>b</new><old>c</old><new>d</new></edit>");
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].edits, (std::vector<EditPair>{{"a", "b"}, {"c", "d"}}));
  // Without child tags the pair comes from the attributes. A missing new attribute then means an
  // empty replacement, but in a body an old block without its new block gives no pair at all.
  EXPECT_EQ(parse_tool_calls("<edit path='a' old='a' new='b'/>").calls[0].edits, (std::vector<EditPair>{{"a", "b"}}));
  EXPECT_EQ(parse_tool_calls("<edit path='a' old='a'/>").calls[0].edits, (std::vector<EditPair>{{"a", ""}}));
  EXPECT_TRUE(parse_tool_calls("<edit path='a'><old>x</old></edit>").calls[0].edits.empty());

  struct Case {
    std::string body;
    std::vector<EditPair> pairs;
  };
  // A marker block counts only with all three of its lines: in the third row the second block
  // lacks its REPLACE line, so just the pair before it survives. Tag names are interchangeable
  // within a side, so "<old>" may be closed by "</search>". Once tags give a pair, marker blocks
  // in the same body are ignored.
  std::vector<Case> cases = {
      {"<<<<<<< SEARCH\nx\n=======\ny\n>>>>>>> REPLACE", {{"x", "y"}}},
      {"<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE\n<<<<<<< SEARCH\nc\n=======\nd\n>>>>>>> REPLACE", {{"a", "b"}, {"c", "d"}}},
      {"<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE\n<<<<<<< SEARCH\nc\n=======\nd", {{"a", "b"}}},
      {"<<<<<<< SEARCH\nx\n>>>>>>> REPLACE", {}},
      {"<old_string>\nq\n</old_string><new_string>r</new_string>", {{"q", "r"}}},
      {"<search>s</search><replace>t</replace>", {{"s", "t"}}},
      {"<old>a</search><new>b</replace>", {{"a", "b"}}},
      {"<find>f</find>no new block", {}},
      {"<old>tags win</old><new>n</new>\n<<<<<<< SEARCH\nx\n=======\ny\n>>>>>>> REPLACE", {{"tags win", "n"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_search_replace(c.body), c.pairs) << c.body;
}

TEST(ToolCallParser, McpAndPatchRewrites) {
  auto r = parse_tool_calls("<mcp><server_name>s</server_name><tool_name>t</tool_name><arguments>{}</arguments></mcp>");
  ASSERT_EQ(r.calls.size(), 1u);
  // The child tags server_name and tool_name turn into the attributes server and tool, and only
  // the arguments remain as the body.
  EXPECT_EQ(r.calls[0].attrs, (Attrs{{"server", "s"}, {"tool", "t"}}));
  EXPECT_EQ(r.calls[0].body, "{}");
  r = parse_tool_calls("<use_mcp_tool server='x'><server_name>s</server_name><arguments> {\"a\":1} </arguments></use_mcp_tool>");
  // An attribute on the tag wins over the child tag of the same meaning.
  EXPECT_EQ(r.calls[0].attrs.at("server"), "x");
  EXPECT_EQ(r.calls[0].body, "{\"a\":1}");

  const std::string patch_body = "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: a\n+x\n*** End Patch\nEOF";
  r = parse_tool_calls("<bash>" + patch_body + "</bash>");
  ASSERT_EQ(r.calls.size(), 1u);
  // A bash call whose body feeds a patch to apply_patch is renamed to patch. The body keeps its
  // heredoc lines, so whoever applies it has to cope with them.
  EXPECT_EQ(r.calls[0].name, "patch");
  EXPECT_EQ(r.calls[0].body, patch_body);
}

TEST(ToolCallParser, PathAndJson) {
  struct Case {
    std::string reply, path;
  };
  // The body stands in for a path only where it is a single line and the tool is not grep. A blank
  // path attribute is skipped in favour of the next alias, and the chosen value is trimmed.
  std::vector<Case> cases = {
      {"<read>src/main.rs</read>", "src/main.rs"},
      {"<read>a\nb</read>", ""},
      {"<read path='  ' file='b'/>", "b"},
      {"<list dir=' src '/>", "src"},
      {"<grep>no path from a grep body</grep>", ""},
      {"<edit filename='x.ts'><old>a</old><new>b</new></edit>", "x.ts"},
  };
  // at(0) throws when nothing was parsed, which fails the test instead of reading past the end.
  for (const auto& c : cases) EXPECT_EQ(path_attr(parse_tool_calls(c.reply).calls.at(0)), c.path) << c.reply;

  auto read = parse_tool_calls("<read file=' a.ts ' offset='5'/>").calls.at(0);
  // The original attribute stays as written, spaces included, next to a trimmed path. Numbers
  // remain strings.
  EXPECT_EQ(json::dump(attrs_to_json(read)), R"({"file":" a.ts ","offset":"5","path":"a.ts"})");
  auto bash = parse_tool_calls("<bash timeout='9'>ls</bash>").calls.at(0);
  // The body is part of the JSON for bash, but the write call below leaves its content out.
  EXPECT_EQ(json::dump(attrs_to_json(bash)), R"({"body":"ls","timeout":"9"})");
  auto write = parse_tool_calls("<write path='p'>content</write>").calls.at(0);
  EXPECT_EQ(json::dump(attrs_to_json(write)), R"({"path":"p"})");
}

TEST(ToolCallParser, AttributeReaders) {
  auto c = parse_tool_calls("<bash timeout=' +30 ' big='18446744073709551616' neg='-1' bg='TRUE' sp=' true'>x</bash>").calls.at(0);
  EXPECT_EQ(attr_num(c, "timeout"), 30u);
  // The value is 2^64, one more than 64 unsigned bits can hold: it has to give nullopt and not
  // wrap to 0.
  EXPECT_EQ(attr_num(c, "big"), std::nullopt);
  EXPECT_EQ(attr_num(c, "neg"), std::nullopt);
  EXPECT_EQ(attr_num(c, "missing"), std::nullopt);
  EXPECT_TRUE(attr_true(c, "bg"));
  // attr_true ignores case but does not trim, unlike attr_num, which accepted " +30 " above.
  EXPECT_FALSE(attr_true(c, "sp"));
  EXPECT_EQ(attr(c, "sp"), " true");
  // A missing attribute reads as an empty string, so attr alone cannot tell it from an empty one.
  EXPECT_EQ(attr(c, "missing"), "");
}

TEST(ToolCallParser, StripEdgeNewlinesAndFindBetween) {
  // One line break goes from each end, and "\r\n" counts as one; the inner "\n" on both sides
  // stay.
  EXPECT_EQ(strip_edge_newlines("\r\n\nx\n\r\n"), "\nx\n");
  EXPECT_EQ(strip_edge_newlines("\n"), "");
  // Any opener may pair with any closer from the lists: here the second of each matches. The text
  // before the opener is not part of inner or rest.
  auto b = find_between("xx<b>in</c>rest", {"<a>", "<b>"}, {"</a>", "</c>"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->inner, "in");
  EXPECT_EQ(b->rest, "rest");
  EXPECT_FALSE(find_between("<a>never closed", {"<a>"}, {"</a>"}));
}

}  // namespace
}  // namespace velk::code::tools
