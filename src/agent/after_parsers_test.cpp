/*
 * Pins the after-run parsers down with tables of input text and the exact result expected. Each
 * test walks its rows through one pure function, so rows share no state and may be reordered or
 * extended freely. The rows concentrate on borders and fallbacks: malformed JSON, missing labels,
 * length limits, and the wording per language. Equality is exact, down to typographic quotes and
 * ellipses, so a change to a user-visible text has to be made here as well.
 */
#include "agent/after_parsers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::agent {
namespace {

// Expected values are kept as three separate fields, so a failing row shows whether the decision,
// the issue list or the summary differs.
struct ReviewCase {
  const char* name;
  std::string reply;
  bool passed;
  std::vector<std::string> issues;
  std::string summary;
};

// A FAILED verdict stands only with at least one usable issue: in the first row " x " is trimmed
// and kept, while the empty string and the number 3 are dropped; in the second row nothing is
// left, so the review passes. A PASSED verdict discards its issues. Where no JSON can be read, the
// word FAILED in the plain text decides, and the whole text then serves as both issue and summary.
TEST(ParseReview, Table) {
  // Longer than the summary may be: 1000 characters come back as the first 300 plus an ellipsis.
  // Without the word FAILED the reply also counts as passed.
  const std::string long_text(1000, 'a');
  const ReviewCase cases[] = {
      {"text around, lower-case verdict, mixed issues", "Here: {\"verdict\": \"failed\", \"issues\": [\" x \", \"\", 3], \"summary\": \" s \"} done",
       false, {"x"}, "s"},
      {"failed without issues passes", R"({"verdict": "FAILED", "issues": []})", true, {}, ""},
      {"passed drops issues", R"({"verdict": "PASSED", "issues": ["a", "b"], "summary": "ok"})", true, {}, "ok"},
      {"no braces, FAILED word", "The result FAILED badly", false, {"The result FAILED badly"}, "The result FAILED badly"},
      {"just passed", " passed ", true, {}, "passed"},
      {"closing brace before opening brace", "} FAILED {", false, {"} FAILED {"}, "} FAILED {"},
      {"slice that is not an object", "[{\"verdict\": \"FAILED\"}]", true, {}, ""},
      {"invalid JSON falls back", "{verdict: FAILED}", false, {"{verdict: FAILED}"}, "{verdict: FAILED}"},
      {"long reply without JSON", long_text, true, {}, std::string(300, 'a') + "…"},
  };
  // The trace names the row in a failure message, and EXPECT lets the remaining rows run after a
  // mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewVerdict v = parse_review(c.reply);
    EXPECT_EQ(v.passed, c.passed);
    EXPECT_EQ(v.issues, c.issues);
    EXPECT_EQ(v.summary, c.summary);
  }
}

// German and English keys are both accepted, the German one first, but a value of the wrong type
// counts as absent: a titel of 5 falls through to title. A blank title or too few steps rejects
// the whole recipe, while missing tags merely stay empty.
TEST(ParseRecipe, Table) {
  // These two strings sit on either side of the 40-byte minimum: 40 bytes are accepted, 39 give no
  // recipe.
  const std::string steps40(40, 's');
  const std::string steps39(39, 's');
  struct Case {
    const char* name;
    std::string reply;
    std::optional<RecipeReply> want;
  } cases[] = {
      {"titel wins over title", R"({"titel": "A", "title": "B", "steps": ")" + steps40 + R"(", "tags": " t "})",
       RecipeReply{"A", steps40, "t"}},
      {"numeric titel uses title", R"({"titel": 5, "title": "B", "schritte": ")" + steps40 + "\"}", RecipeReply{"B", steps40, ""}},
      {"39 bytes of steps", R"({"title": "B", "steps": ")" + steps39 + "\"}", std::nullopt},
      {"code fence with language", "```json\n{\"title\": \"F\", \"steps\": \"" + steps40 + "\"}\n```", RecipeReply{"F", steps40, ""}},
      {"empty title", R"({"title": "  ", "steps": ")" + steps40 + "\"}", std::nullopt},
      {"no steps", R"({"title": "x"})", std::nullopt},
      {"no JSON", "nothing learned", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_recipe(c.reply), c.want);
  }
}

// The label counts only at the start of a line, leading blanks allowed, so a mention inside a
// sentence yields nothing. The thought ends at the next label line, such as Action, Reflection or
// Final Answer; with none yet, as in mid-stream, all the text so far is taken. The ellipsis comes
// on top of the limit, so 300 characters become 240 plus one.
TEST(ThoughtPreview, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Thought: checking the file\nAction: read_file", "checking the file"},
      {"   Thought: indented\nFinal Answer: x", "indented"},
      {"I had a Thought: in a sentence", ""},
      {"Thought: partial", "partial"},
      {"Thought: a\nReflection: b", "a"},
      {"Thought: " + std::string(300, 'x'), std::string(240, 'x') + "…"},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(thought_preview(reply), want) << reply;
}

// Report lines are tab-separated and the first field picks the wording; lines of unknown kind or
// with the wrong number of fields are skipped and leave the overall result untouched. Sizes step
// by 1024: 1023 stays in bytes, 1536 gives 1.5 KB and 1048576 gives 1.0 MB. An empty or unreadable
// size such as 12x is treated as 0 bytes and so raises the warning, whereas a folder with 0
// entries is fine.
TEST(StocktakingReport, Table) {
  struct Case {
    const char* name;
    std::string output;
    i18n::Lang lang;
    std::string report;
    bool in_order;
  } cases[] = {
      {"empty output", "", i18n::Lang::en, "", true},
      {"empty folder is fine", "DIR\t/home/velk/d\t 0 \n", i18n::Lang::en, "✓ /home/velk/d – folder with 0 entries", true},
      {"empty size", "FILE\t/tmp/a\t\tempty\n", i18n::Lang::en, "⚠ /tmp/a is empty (0 bytes)", false},
      {"sizes", "FILE\ta\t1536\tASCII text\nFILE\tb\t1023\tdata\nFILE\tc\t+1048576\tdata\n", i18n::Lang::en,
       "✓ a – 1.5 KB – ASCII text\n✓ b – 1023 B – data\n✓ c – 1.0 MB – data", true},
      // The report is in the user's language; its sizes are written the way that language writes numbers.
      {"sizes, german", "FILE\ta\t1536\tASCII text\nFILE\tc\t4194304\tdata\n", i18n::Lang::de,
       "✓ a – 1,5 KB – ASCII text\n✓ c – 4,0 MB – data", true},
      {"size with junk", "FILE\ta\t12x\tdata\n", i18n::Lang::en, "⚠ a is empty (0 bytes)", false},
      {"exe without PE32", "FILE\tApp.EXE\t10\tELF 64-bit\n", i18n::Lang::en,
       "✓ App.EXE – 10 B – ELF 64-bit\n⚠ App.EXE is not a Windows program file (no PE32) – it will not start on Windows like "
       "this. A real .exe can be built e.g. with PyInstaller under Wine (see the recipe “Windows-Programm (.exe) erstellen”).",
       false},
      {"exe with PE32+", "FILE\tx.exe\t10\tPE32+ executable\n", i18n::Lang::en, "✓ x.exe – 10 B – PE32+ executable", true},
      {"missing with three fields is skipped", "MISSING\ta\tb\n", i18n::Lang::en, "", true},
      {"missing, windows line ends, german", "MISSING\t/tmp/x\r\nERR\t/tmp/y.py\t line 3: bad \r\n", i18n::Lang::de,
       "✗ /tmp/x – existiert nicht\n⚠ /tmp/y.py: Syntaxfehler – line 3: bad", false},
      {"unknown lines skipped", "hello\nOK\tx\n", i18n::Lang::en, "", true},
      {"missing and empty, french", "MISSING\t/tmp/x\nFILE\t/tmp/a\t0\tempty\n", i18n::Lang::fr,
       "✗ /tmp/x – n’existe pas\n⚠ /tmp/a est vide (0 octet)", false},
      {"folder and syntax error, chinese", "DIR\t/home/velk/d\t3\nERR\t/tmp/y.py\tline 3: bad\n", i18n::Lang::zh,
       "✓ /home/velk/d – 文件夹，含 3 项\n⚠ /tmp/y.py：语法错误 – line 3: bad", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stocktaking s = stocktaking_report(c.output, c.lang);
    EXPECT_EQ(s.report, c.report);
    EXPECT_EQ(s.all_in_order, c.in_order);
  }
}

TEST(ChangedPaths, NamedThenFoundDistinctLastTen) {
  PathNormaliser keep = [](std::string_view p) -> std::expected<std::string, std::string> {
    if (p.starts_with("~")) return "/home/velk" + std::string(p.substr(1));
    if (p.starts_with("/etc")) return std::unexpected(std::string("refused"));
    return std::string(p);
  };
  // The full stop that ends the sentence must not become part of the path.
  EXPECT_EQ(changed_paths({}, "Saved to /home/velk/workspace/a.py.", keep), std::vector<std::string>{"/home/velk/workspace/a.py"});
  // The path that is both named and found appears once, in its named position. The comma and
  // semicolon are cut off, ~/y is listed in expanded form, and the refused /etc/z is dropped
  // without an error.
  EXPECT_EQ(changed_paths({"/home/velk/x"}, "wrote /home/velk/x, and ~/y; also /etc/z", keep),
            (std::vector<std::string>{"/home/velk/x", "/home/velk/y"}));
  // Twelve distinct paths against a limit of ten: f0 and f1 fall out, so the list runs from f2 to
  // f11 in the order found.
  std::string text;
  for (int i = 0; i < 12; ++i) text += " /tmp/f" + std::to_string(i);
  auto out = changed_paths({}, text, keep);
  // A fatal check, because front() and back() on an empty vector would be undefined behaviour.
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out.front(), "/tmp/f2");
  EXPECT_EQ(out.back(), "/tmp/f11");
}

// The function definition has to precede the loop that calls it. An apostrophe inside single
// quotes is written by closing the quote, adding an escaped one and reopening, and the quoted loop
// variable keeps "/tmp/b c" a single argument.
TEST(StocktakingScript, QuotesEachPath) {
  std::string s = stocktaking_script({"/tmp/it's", "/tmp/b c"});
  EXPECT_TRUE(s.starts_with("velk_check() {\n"));
  EXPECT_TRUE(s.ends_with("}\nfor p in '/tmp/it'\\''s' '/tmp/b c'; do velk_check \"$p\"; done")) << s;
}

// Builds a step from the fields the rows vary; everything else keeps its default.
AgentStep step(std::string tool, std::string input, bool ok = true) {
  AgentStep s;
  s.tool = std::move(tool);
  s.input = std::move(input);
  s.ok = ok;
  return s;
}

// A failed run gets the same two labels whatever its steps, verification or undo count. Otherwise
// labels follow a fixed order, with the re-check first when verification is unconfirmed, then the
// workspace. Steps that did not succeed earn nothing, as the css row shows, and a browser test is
// offered for a written HTML file or a localhost page but not for a public address.
TEST(FollowUpLabels, Table) {
  using V = std::vector<std::string>;
  VerificationState unconfirmed{1, 1, "unconfirmed", ""};
  struct Case {
    const char* name;
    std::string status;
    std::vector<AgentStep> steps;
    std::optional<VerificationState> verification;
    std::uint64_t undo;
    i18n::Lang lang;
    V want;
  } cases[] = {
      {"share, html, search",
       "completed",
       {step("share_file", "a"), step("write_file", "/tmp/i.html ::: x"), step("web_search", "q")},
       std::nullopt,
       0,
       i18n::Lang::en,
       {"Open the workspace", "Test it in the browser", "Show me the changes"}},
      {"no steps, undo files", "completed", {}, std::nullopt, 2, i18n::Lang::en, {"Show me the changes"}},
      {"failed whatever the steps", "failed", {step("share_file", "a")}, unconfirmed, 3, i18n::Lang::de,
       {"Stärker versuchen", "Erklär, was schiefging"}},
      {"failed css write gives nothing", "completed", {step("write_file", "a.css ::: x", false)}, std::nullopt, 0,
       i18n::Lang::en, {}},
      {"public page is no browser test", "completed", {step("open_url", "https://example.org")}, std::nullopt, 0,
       i18n::Lang::en, {}},
      {"unconfirmed first, spanish", "completed", {step("read_page", "x")}, unconfirmed, 0, i18n::Lang::es,
       {"Volver a comprobar", "Resumirlo más corto"}},
      {"italian", "completed", {step("browse_url", "http://localhost:8000")}, std::nullopt, 0, i18n::Lang::it,
       {"Provalo nel browser"}},
      {"failed, french", "failed", {}, std::nullopt, 0, i18n::Lang::fr,
       {"Réessaie avec plus d’effort", "Explique ce qui n’a pas marché"}},
      {"chinese", "completed", {step("share_file", "a"), step("search", "q")}, unconfirmed, 0, i18n::Lang::zh,
       {"再检查一遍", "打开工作文件夹", "总结得更简短些"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(follow_up_labels(c.status, c.steps, c.verification, c.undo, c.lang), c.want);
  }
}

// Text around the brackets is ignored, and at most three entries survive. An unsuitable string is
// dropped alone: seven words, 61 characters, a line break, or nothing left after trimming quotes
// and full stops. A non-string element is stricter and voids the whole list, so ["a", 3] gives
// nothing.
TEST(ParseSuggestions, Table) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {R"(Sure: ["a b", "c", "d", "e"] hope it helps)", {"a b", "c", "d"}},
      {R"(["one two three four five six seven", "x"])", {"x"}},
      {"[\"" + std::string(61, 'a') + "\", \"ok\"]", {"ok"}},
      {R"(["\"Quoted request.\""])", {"Quoted request"}},
      {R"(["a", 3])", {}},
      {R"({"x": ["a"]})", {"a"}},  // only the bracketed slice counts
      {"no list", {}},
      {"] before [", {}},
      {R"(["line\nbreak", "  ", "..", "fine"])", {"fine"}},
  };
  // These rows have no name, so the input itself is printed on a mismatch.
  for (const auto& [reply, want] : cases) EXPECT_EQ(parse_suggestions(reply), want) << reply;
}

// Label lines are recognised in any letter case and inside bold or italic marks, and are removed
// from the answer. Importance has three states: yes is true, any other stated value such as maybe
// is false, and no line leaves it unset. Without a brief line the first sentence is used with its
// heading mark removed, while the answer itself keeps the mark.
TEST(BriefAndImportance, Table) {
  struct Case {
    const char* name;
    std::string answer;
    BriefResult want;
  } cases[] = {
      {"bold brief and importance no", "All set.\n**Brief: Done.**\nImportant: no", {"All set.", "Done.", false}},
      {"Yes with a full stop", "Text\r\n_Important: Yes._", {"Text", "Text", true}},
      {"value outside the list", "Text\nImportant: maybe", {"Text", "Text", false}},
      {"no lines: heading sentence", "# Report done. More\nsecond", {"# Report done. More\nsecond", "Report done.", std::nullopt}},
      {"later brief wins", "a\nBrief: one\nbrief: two", {"a", "two", std::nullopt}},
      {"long brief cut", "x\nBrief: " + std::string(300, 'b'), {"x", std::string(240, 'b') + "…", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brief_and_importance(c.answer), c.want);
  }
}

}  // namespace
}  // namespace velk::agent
