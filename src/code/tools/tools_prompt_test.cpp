/*
 * Cuts the examples out of the prompt texts and runs them through the real parser, so that what a
 * model is taught is also what the parser accepts. example() finds a piece of the prompt,
 * only_call() parses it and insists on a single call, and the tests compare that call's fields.
 * The sizes of the texts are pinned as well.
 */
#include "code/tools/tools_prompt.hpp"

#include "code/tools/tool_call.hpp"

#include <gtest/gtest.h>

namespace velk::code::tools {
namespace {

// The example in `prompt` from `start` through the end of `end`.
std::string example(std::string_view prompt, std::string_view start, std::string_view end) {
  std::size_t a = prompt.find(start);
  EXPECT_NE(a, std::string_view::npos) << start;
  // The EXPECT above reports but does not stop, and an ASSERT is not possible in a function that
  // returns a value. Without this return, substr would throw on npos.
  if (a == std::string_view::npos) return {};
  // The search starts at a, so an earlier end marker, such as that of another example, does not
  // count.
  std::size_t b = prompt.find(end, a);
  EXPECT_NE(b, std::string_view::npos) << end;
  if (b == std::string_view::npos) return {};
  return std::string(prompt.substr(a, b + end.size() - a));
}

ToolCall only_call(const std::string& text) {
  auto r = parse_tool_calls(text);
  EXPECT_EQ(r.calls.size(), 1u) << text;
  // Falls back to an empty call because front() on an empty vector is undefined; the caller's
  // comparisons then fail normally.
  return r.calls.empty() ? ToolCall{} : r.calls.front();
}

TEST(ToolsPrompt, Sizes) {
  EXPECT_EQ(tools_prompt_full().size(), 3657u);
  EXPECT_EQ(tools_prompt_compact().size(), 864u);
  EXPECT_FALSE(tools_prompt_full().ends_with('\n'));
  // Bytes, not characters: the ellipsis and the dash take three each, so 61 characters make 65.
  EXPECT_EQ(kPlanModeLine.size(), 65u);
}

TEST(ToolsPrompt, FullExamplesParseToTheirCalls) {
  const std::string_view p = tools_prompt_full();
  struct SelfClosing {
    std::string text, name, attr, value;
  };
  std::vector<SelfClosing> singles = {
      {"<read path=\"src/app.ts\"/>", "read", "path", "src/app.ts"},
      {"<read path=\"doc.pdf\" pages=\"1-5\"/>", "read", "pages", "1-5"},
      {"<list path=\"src\" depth=\"2\"/>", "list", "depth", "2"},
      {"<glob pattern=\"src/**/*.tsx\"/>", "glob", "pattern", "src/**/*.tsx"},
      {"<grep pattern=\"regex\" path=\"src\" glob=\"*.ts\" type=\"ts\" ignore_case=\"true\"/>", "grep", "glob", "*.ts"},
      {"<bash_output id=\"…\"/>", "bash_output", "id", "…"},
      {"<kill id=\"…\"/>", "kill", "id", "…"},
      {"<open url=\"http://localhost:5173\"/>", "open", "url", "http://localhost:5173"},
      {"<fetch url=\"https://…\"/>", "fetch", "url", "https://…"},
      {"<search query=\"…\"/>", "search", "query", "…"},
  };
  for (const auto& s : singles) {
    // Ties the row to the prompt: if the example is reworded there, the test fails here instead of
    // parsing text that no model sees.
    ASSERT_NE(p.find(s.text), std::string_view::npos) << s.text;
    ToolCall c = only_call(s.text);
    EXPECT_EQ(c.name, s.name);
    EXPECT_EQ(attr(c, s.attr), s.value) << s.text;
    EXPECT_TRUE(c.body.empty());
  }

  ToolCall write = only_call(example(p, "<write path=\"src/new.ts\">", "</write>"));
  EXPECT_EQ(write.body, "the complete file content");
  ToolCall edit = only_call(example(p, "<edit path=\"src/app.ts\">", "</edit>"));
  EXPECT_EQ(edit.edits, (std::vector<EditPair>{{"exact lines of the file", "their replacement"}}));
  ToolCall patch = only_call(example(p, "<patch>", "</patch>"));
  EXPECT_EQ(patch.name, "patch");
  // The space before "context line" has to survive parsing, as it marks an unchanged line in a
  // patch.
  EXPECT_TRUE(patch.body.starts_with("*** Begin Patch\n*** Update File: src/a.ts\n@@\n context line\n-old line\n+new line"));
  EXPECT_TRUE(patch.body.ends_with("*** End Patch"));
  EXPECT_EQ(only_call("<bash>npm test</bash>").body, "npm test");
  ToolCall bg = only_call(example(p, "<bash background=\"true\">", "</bash>"));
  EXPECT_TRUE(attr_true(bg, "background"));
  EXPECT_EQ(bg.body, "npm run dev");
  EXPECT_EQ(only_call(example(p, "<todos>", "</todos>")).body, "[x] finished step\n[>] step in progress\n[ ] open step");
  // The start marker stops inside the tag because more attributes follow; the cut still runs
  // through the closing tag.
  ToolCall task = only_call(example(p, "<task agent=", "</task>"));
  EXPECT_EQ(task.body, "detailed instructions");
  EXPECT_EQ(attr(task, "description"), "Find where sessions are stored");
  EXPECT_EQ(only_call(example(p, "<ask>", "</ask>")).body, "question");
}

TEST(ToolsPrompt, CompactExamplesParseToTheirCalls) {
  const std::string_view p = tools_prompt_compact();
  // One cut spans four self-closing examples, so this also checks that neighbours on a line are
  // parsed separately and in order.
  auto line3 = parse_tool_calls(example(p, "<read path=\"a.py\"/>", "output_mode=\"content\"/>"));
  ASSERT_EQ(line3.calls.size(), 4u);
  EXPECT_EQ(line3.calls[0].name, "read");
  EXPECT_EQ(line3.calls[1].name, "list");
  EXPECT_EQ(line3.calls[2].name, "glob");
  EXPECT_EQ(attr(line3.calls[3], "output_mode"), "content");
  EXPECT_EQ(only_call(example(p, "<write path=\"a.py\">", "</write>")).body, "whole file");
  EXPECT_EQ(only_call(example(p, "<edit path=\"a.py\">", "</edit>")).edits,
            (std::vector<EditPair>{{"exact lines", "replacement"}}));
  EXPECT_EQ(only_call(example(p, "<todos>", "</todos>")).body, "[x] done\n[>] doing\n[ ] open");
  EXPECT_EQ(attr(only_call(example(p, "<open url=\"file:///path", "/>")), "url"), "file:///path/index.html");
  EXPECT_EQ(only_call(example(p, "<ask>", "</ask>")).body, "question");
}

}  // namespace
}  // namespace velk::code::tools
