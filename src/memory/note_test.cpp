/*
 * Fixes the text of notes byte for byte by feeding literal strings to the pure helpers and
 * comparing whole results, so a changed blank line or quote already fails a test. Parsing and
 * writing are first tested apart, then chained: what set_field writes must read back unchanged
 * through parse_front_matter. The section tests do the same for reading and replacing one
 * heading's text. No test needs a file, shared state or a particular order.
 */
#include "memory/note.hpp"

#include <gtest/gtest.h>

namespace velk::memory {
namespace {

TEST(FrontMatter, ReadsKeysAndBody) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> fields;
    std::string body;
  };
  // Edge rows: line breaks and dashes left after the closing mark are dropped ("----\n--body"
  // gives "body"), leading byte order marks are skipped, the later of two equal keys wins, and a
  // block that never closes leaves the whole text as body. An escape is undone only for a
  // backslash or quote, so "a\b" keeps its backslash.
  const Case cases[] = {
      {"---\ntype: notiz\ntags: [velk/notiz]\n---\n# Titel\nText\n",
       {{"tags", "[velk/notiz]"}, {"type", "notiz"}},
       "# Titel\nText\n"},
      {"---\r\nerstellt: \"2025-01-02T03:04:05+00:00\"\r\n---\r\n\r\n# T", {{"erstellt", "2025-01-02T03:04:05+00:00"}}, "# T"},
      {"no front matter", {}, "no front matter"},
      {"--", {}, "--"},
      {"---\ntype: a\nno closing", {}, "---\ntype: a\nno closing"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\na: 1\na: 2\nline without colon\n----\n--body", {{"a", "2"}}, "body"},
      {"---\nv: \"say \\\"hi\\\"\"\n---\nb", {{"v", "say \"hi\""}}, "b"},
      {"---\nv: \"C:\\\\dir\\\\\"\nw: \"a\\b\"\nx: \"open\n---\nb", {{"v", "C:\\dir\\"}, {"w", "a\\b"}, {"x", "open"}}, "b"},
  };
  for (const auto& c : cases) {
    auto fm = parse_front_matter(c.text);
    EXPECT_EQ(fm.fields, c.fields) << c.text;
    EXPECT_EQ(fm.body, c.body) << c.text;
  }
}

TEST(FrontMatter, SetFieldRewritesSortedAndQuoted) {
  std::string note = "---\ntype: handgriff\nstatus: vorschlag\nquelle: gelernt\ntags: [a, b]\n---\n# R\nbody\n";
  // Setting one key rewrites the whole block: the untouched "quelle" and "type" gain quotes and
  // move into byte order, while "tags" keeps its bare list.
  EXPECT_EQ(set_field(note, "status", "übernommen"),
            "---\nquelle: \"gelernt\"\nstatus: \"übernommen\"\ntags: [a, b]\ntype: \"handgriff\"\n---\n# R\nbody\n");
  EXPECT_EQ(set_field("plain text", "status", "x"), "---\nstatus: \"x\"\n---\nplain text");
}

TEST(FrontMatter, ValuesWithBackslashesAndQuotesSurviveAnyNumberOfRewrites) {
  // Each set_field call unquotes and requotes every field, so an escape handled on one side only
  // would grow or shrink with each round; six writes make that visible.
  for (std::string value : {"C:\\Users\\x\\", "say \"hi\"", "\\\"", "\"", "\\", "a \\\" b", "ends with \\"}) {
    std::string note = set_field("# N\n", "quelle", value);
    for (int i = 0; i < 5; ++i) note = set_field(note, "status", "s" + std::to_string(i));
    EXPECT_EQ(parse_front_matter(note).fields["quelle"], value) << note;
  }
}

TEST(FrontMatter, QuoteAndTags) {
  // Only the line feed becomes a blank; the carriage return stays.
  EXPECT_EQ(quote_value("a\\b\"c\nd\r"), "\"a\\\\b\\\"c d\r\"");
  EXPECT_EQ(parse_tags("[velk/notiz, , \"x y\", velk/notiz]"),
            (std::vector<std::string>{"velk/notiz", "x y", "velk/notiz"}));
  EXPECT_TRUE(parse_tags("[]").empty());
}

TEST(Sections, SetAndRead) {
  std::string lesson = "# L\n\n## Regel\nalt\nmehr\n\n## Lösung\nx\n";
  EXPECT_EQ(set_section(lesson, "Regel", "neu  \n"), "# L\n\n## Regel\nneu\n\n## Lösung\nx\n");
  EXPECT_EQ(set_section("# L\n\n", "Regel", "r"), "# L\n\n## Regel\nr\n");
  EXPECT_EQ(section_text(lesson, "Regel"), std::optional<std::string>("alt\nmehr"));
  EXPECT_EQ(section_text(lesson, "Fehler"), std::nullopt);
  // A heading with nothing under it gives an empty text, not nullopt, so callers can tell it from
  // a missing one.
  EXPECT_EQ(section_text("## Regel\n\n## X", "Regel"), std::optional<std::string>(""));
  EXPECT_EQ(section_text("## Regeln gelten\n", "Regel"), std::optional<std::string>("n gelten"));
}

TEST(Titles, Cases) {
  EXPECT_EQ(note_title("# Eins\n# Zwei", "f"), "Eins");
  // A "# " line with only blanks still counts as the title; the fallback is for bodies without
  // such a line.
  EXPECT_EQ(note_title("text\n#    \r\n", "f"), "");
  EXPECT_EQ(note_title("#kein Titel\n", "f"), "f");
  EXPECT_EQ(safe_name("Plan: a/b? c", 60), "Plan a b c");
  EXPECT_EQ(safe_name("***", 60), "Notiz");
  EXPECT_EQ(safe_name(std::string(100, 'a'), 60), std::string(60, 'a'));
  EXPECT_EQ(safe_name("Größe-Prüfung ok", 60), "Größe-Prüfung ok");
  // The cut comes before the trim: four characters give "abc " and then "abc".
  EXPECT_EQ(safe_name("abc def", 4), "abc");
}

TEST(Text, FencedAndShortened) {
  EXPECT_EQ(fenced("  a ``` b \n"), "```text\na ''' b\n```");
  // 1501 characters, one over the limit, so only the "M" between the kept 1000 and 500 goes.
  std::string long_text = std::string(1000, 'x') + "M" + std::string(500, 'y');
  EXPECT_EQ(fenced(long_text), "```text\n" + std::string(1000, 'x') + "\n…[1 characters truncated]…\n" +
                                   std::string(500, 'y') + "\n```");
}

TEST(Text, FirstMeaningfulLine) {
  EXPECT_EQ(first_meaningful_line("\nSTDOUT:\nexit code 1\n   cannot open x  \r\nmore"), "cannot open x");
  EXPECT_EQ(first_meaningful_line("Exit code 2\n"), "Exit code 2");
  EXPECT_EQ(first_meaningful_line("\n \nstderr:\n"), "");
}

TEST(Text, ProjectDescription) {
  std::string note = "---\ntype: kern\n---\n# Projekt: Alt\n\nIntro\n\n## Beschreibung\nalt\n\n## Wissen festhalten\n- a\n";
  // A blank description is replaced by the placeholder sentence, and the section after it stays.
  EXPECT_EQ(project_description(note, "Neu", "  "),
            "---\ntype: kern\n---\n# Projekt: Neu\n\nIntro\n\n## Beschreibung\nNoch keine Beschreibung.\n\n"
            "## Wissen festhalten\n- a\n");
  // A heading on the very first line has no line feed before it and stays.
  EXPECT_EQ(project_description("# Alt\n", "N", "D"), "# Alt\n\n## Beschreibung\nD\n\n");
}

TEST(Text, Tokens) {
  // "nicht" and "Fehler" are long enough and fall to the stop words; "--" is empty once its outer
  // dashes go.
  EXPECT_EQ(tokens("Die Datei config.json wurde nicht gefunden -- Fehler"),
            (std::set<std::string>{"datei", "config.json", "wurde", "gefunden"}));
  EXPECT_EQ(tokens("--ÄRGER_ab.. ab x.y"), (std::set<std::string>{"ärger_ab", "x.y"}));
}

TEST(Text, LowerCaseAndClasses) {
  EXPECT_EQ(to_lower("ÄBC İ"), "äbc i\xCC\x87");
  EXPECT_TRUE(is_alphanumeric(U'中'));
  EXPECT_TRUE(is_alphanumeric(U'²'));
  EXPECT_FALSE(is_alphanumeric(U'?'));
}

}  // namespace
}  // namespace velk::memory

namespace velk::memory {
namespace {

TEST(Sections, HeadingCountsOnlyAtALineStart) {
  // The first "## Regel" stands behind a backslash inside quoted output, so reader and writer must
  // both pass over it and reach the real heading below.
  const std::string note = "# L\n\n## Fehler\n```text\nsee \\## Regel above\n```\n\n## Regel\nalt\n";
  EXPECT_EQ(section_text(note, "Regel"), std::optional<std::string>("alt"));
  EXPECT_EQ(set_section(note, "Regel", "neu"), "# L\n\n## Fehler\n```text\nsee \\## Regel above\n```\n\n## Regel\nneu\n");
  EXPECT_EQ(section_text("x ## Regel\nfoo", "Regel"), std::nullopt);
}

}  // namespace
}  // namespace velk::memory
