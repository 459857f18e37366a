/*
 * Checks the styles functions against literal expected texts and real files in temporary folders,
 * so a changed wording, key order or file layout shows up as a failed comparison. Saved styles are
 * read back both as raw bytes and through the listing, which shows where the stored form differs
 * from the value that saving returns. Handwritten files cover what the listing must skip or
 * tolerate. The remaining tests feed in single texts, ids and names and compare the parsed style,
 * the prompt section or the slug.
 */
#include "settings/styles.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "i18n/system_error.hpp"
#include "util/test_tempdir.hpp"

namespace velk::styles {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk, so the comparisons below are byte for byte.
// A file that can't be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The temporary stream closes at the end of the statement, so the data is on disk before the next
// line reads the folder. The parent folder must already exist.
void spit(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

}  // namespace

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// AnswerStyle and outside the unnamed one. Failed comparisons then print the style as JSON.
void PrintTo(const AnswerStyle& s, std::ostream* os) { *os << to_json(s).dump(); }

namespace {

// Keeps the list's order, so comparing the result checks sorting as well as content.
std::vector<std::string> ids(const std::vector<AnswerStyle>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

TEST(Styles, BuiltInsInTheWindowsLanguages) {
  struct Row {
    std::string lang, short_name, learning_description;
  };
  // The "pt" row expects the same texts as "en": a language without its own texts falls back to
  // English.
  for (const auto& row : std::vector<Row>{
           {"en", "Short", "VELK prepares, you do small parts yourself – with hints and a check."},
           {"fr", "Court", "VELK prépare, vous faites vous-même de petites parties – avec des indices et une vérification."},
           {"it", "Breve", "VELK prepara, le piccole parti le fai tu – con suggerimenti e verifica."},
           {"zh", "简短", "VELK 做好准备，小部分由你亲手完成——附带提示和检查。"},
           {"pt", "Short", "VELK prepares, you do small parts yourself – with hints and a check."},
           {"de", "Kurz", "VELK bereitet vor, kleine Teile machst du selbst – mit Hinweisen und Kontrolle."},
           {"es", "Breve", "VELK prepara, tú haces partes pequeñas, con pistas y revisión."},
       }) {
    auto list = builtin_styles(row.lang);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"normal", "short", "detailed", "explaining", "learning"}));
    EXPECT_EQ(list[1].name, row.short_name) << row.lang;
    EXPECT_EQ(list[4].description, row.learning_description) << row.lang;
    for (const auto& s : list) {
      EXPECT_TRUE(s.builtin);
      EXPECT_FALSE(to_json(s).contains("body"));
    }
  }
  // An ordered_json dumps its keys in insertion order, so this string pins the key order too.
  EXPECT_EQ(to_json(builtin_styles("de")[2]).dump(),
            R"({"id":"detailed","name":"Ausführlich","description":"Ergebnis, Vorgehen, Warum, Grenzen und nächste Schritte – klar gegliedert.","builtin":true})");
}

TEST(Styles, SaveListAndDeleteOwnStyles) {
  util::testing::TempDir tmp;
  const fs::path folder = tmp.path() / "profile" / "styles";
  EXPECT_EQ(list_styles(folder, "en").size(), 5u);  // no folder yet

  // Neither "profile" nor "styles" exists yet, so saving must create both levels. The empty id is
  // made from the name, while description and body come back trimmed.
  auto saved = save_style(folder, "", "Mein Stil für Büro!", " one line ", "  Be brief.  ", "en");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->id, "mein-stil-fuer-buero");
  EXPECT_EQ(slurp(folder / "mein-stil-fuer-buero.md"),
            "---\nname: Mein Stil für Büro!\ndescription: one line\n---\n\nBe brief.\n");
  EXPECT_EQ(to_json(*saved).dump(),
            R"({"id":"mein-stil-fuer-buero","name":"Mein Stil für Büro!","description":"one line","builtin":false,"body":"Be brief."})");

  // A name with a line break: one line in the file, returned as given.
  auto multi = save_style(folder, "beta", "beta\nline", "", "Body", "en");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->name, "beta\nline");
  EXPECT_NE(slurp(folder / "beta.md").find("name: beta line\n"), std::string::npos);
  ASSERT_TRUE(save_style(folder, "alpha", "Alpha", "", "First", "en"));
  ASSERT_TRUE(save_style(folder, "alpha", "Alpha", "", "Second", "en"));  // replaces

  auto list = list_styles(folder, "en");
  EXPECT_EQ(ids(list), (std::vector<std::string>{"normal", "short", "detailed", "explaining", "learning",
                                                 "alpha", "beta", "mein-stil-fuer-buero"}));
  EXPECT_EQ(list[5].body, "Second");
  // The listing takes the name from the file, where the line break became a space, unlike the
  // value returned by the save above.
  EXPECT_EQ(list[6].name, "beta line");

  ASSERT_TRUE(delete_style_file(folder, "alpha"));
  // Five built-in styles plus the two own ones that are left.
  EXPECT_EQ(list_styles(folder, "en").size(), 7u);
  auto again = delete_style_file(folder, "alpha");
  ASSERT_FALSE(again);
  // Deleting a missing file is an error, not a silent success, and its text comes from
  // i18n::system_error rather than the C library's English message.
  EXPECT_EQ(again.error(), i18n::system_error(ENOENT));
  EXPECT_EQ(again.error().find("No such file"), std::string::npos);
  // An id becomes a file name inside the folder, so separators and parent steps are refused just
  // like built-in, upper-case and empty ids.
  for (std::string_view bad : {"normal", "Upper", "", "a/b", "../x"}) {
    auto r = delete_style_file(folder, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "not an own style");
  }
}

TEST(Styles, SaveRefusals) {
  util::testing::TempDir tmp;
  const fs::path folder = tmp.path() / "styles";
  struct Case {
    std::string id, name, body, lang, error;
  };
  const std::string forty(40, 'a');
  // Ids that are passed in are checked as they stand: " x" is not trimmed and 41 characters are
  // not cut. "Short" and "Normal" fail with an empty id because their slugs are built-in ids, and
  // "!!!" because its slug is empty.
  for (const auto& c : std::vector<Case>{
           {"", "  ", "body", "en", "A style needs a name and instructions."},
           {"x", "Name", " \n ", "de", "Ein Stil braucht einen Namen und Anweisungen."},
           {"x", "", "b", "es", "Un estilo necesita nombre e instrucciones."},
           {"short", "Short", "b", "en", "Choose another name."},
           {"", "Short", "b", "en", "Choose another name."},
           {"", "Normal", "b", "de", "Wähle einen anderen Namen."},
           {"", "!!!", "b", "es", "Elige otro nombre."},
           {"", "Court", "", "fr", "Un style a besoin d’un nom et d’instructions."},
           {"", "!!!", "b", "it", "Scegli un altro nome."},
           {"", "!!!", "b", "zh", "请换一个名称。"},
           {"Upper", "n", "b", "en", "Choose another name."},
           {" x", "n", "b", "en", "Choose another name."},
           {forty + "a", "n", "b", "en", "Choose another name."},
           {"../x", "n", "b", "en", "Choose another name."},
       }) {
    auto r = save_style(folder, c.id, c.name, "", c.body, c.lang);
    ASSERT_FALSE(r) << c.id << "/" << c.name;
    EXPECT_EQ(r.error(), c.error) << c.id << "/" << c.name;
  }
  // Every refusal must come before the folder is created.
  EXPECT_FALSE(fs::exists(folder));
  // A long name is cut to an id of 40 characters.
  auto r = save_style(folder, "", std::string(70, 'x'), "", "b", "en");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, std::string(40, 'x'));
}

TEST(Styles, ListingSkipsWhatIsNotAnOwnStyle) {
  util::testing::TempDir tmp;
  const fs::path folder = tmp.path();
  // Valid content, so the next four files can be skipped only because of their names.
  const std::string good = "---\nname: Good\n---\nDo it.\n";
  spit(folder / "short.md", good);
  spit(folder / "notes.txt", good);
  spit(folder / "Upper.md", good);
  spit(folder / ".md", good);
  spit(folder / "open.md", "---\nname: Open\nno closing\n");
  // A run of dashes at the start of the instructions is dropped, which leaves nothing here. In
  // quoted.md the same rule removes the "--" line.
  spit(folder / "empty-body.md", "---\nname: Empty\n---\n\n---\n");
  spit(folder / "bad-utf8.md", "---\nname: \xff\n---\nx\n");
  spit(folder / "quoted.md", "  \n---\nname: \"Quoted\"\ndescription: 'wrapped'\n---\r\n--\r\nBody here\r\n");
  spit(folder / "noname.md", "---\ntitle: x\n---\nBody");
  fs::create_directories(folder / "dir.md");
  auto list = list_styles(folder, "en");
  // Five built-in styles plus "noname", which takes its id as name, and "quoted", whose leading
  // blanks, quotes and CRLF line ends are tolerated.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[5].id, "noname");
  EXPECT_EQ(list[5].name, "noname");
  EXPECT_EQ(list[6].id, "quoted");
  EXPECT_EQ(list[6].name, "Quoted");
  EXPECT_EQ(list[6].description, "wrapped");
  EXPECT_EQ(list[6].body, "Body here");
}

TEST(Styles, ParseRules) {
  struct Case {
    std::string text;
    std::optional<AnswerStyle> want;
  };
  // The last occurrence of a key wins even when it is empty, so the second "description:" clears
  // "d". An empty or absent name falls back to the id, and unknown keys are ignored.
  for (const auto& c : std::vector<Case>{
           {"---\nname: A\nname: B\ndescription: d\ndescription:\n---\nx", AnswerStyle{"id", "B", "", false, "x"}},
           {"---\nname:\n---\nx", AnswerStyle{"id", "id", "", false, "x"}},
           {"---\nkey: a: b\n---\n- - x", AnswerStyle{"id", "id", "", false, "- x"}},
           {"x---\n---\nx", std::nullopt},
           {"", std::nullopt},
           {"---\n---\n   \n", std::nullopt},
       }) {
    EXPECT_EQ(parse_style_file("id", c.text), c.want) << c.text;
  }
}

TEST(Styles, InstructionsSection) {
  util::testing::TempDir tmp;
  EXPECT_EQ(style_instructions("", tmp.path(), "en"), "");
  EXPECT_EQ(style_instructions("normal", tmp.path(), "de"), "");
  EXPECT_EQ(style_instructions("short", tmp.path(), "es"),
            "\n\n# Estilo de respuesta\nBreve. Solo afecta a tu respuesta final; el trabajo sigue igual de "
            "cuidadoso.\n- El resultado en la primera frase; de una a tres frases en total o una lista "
            "corta.\n- Sin introducción, sin repetir la pregunta, sin resumir tus pasos, sin ofertas al "
            "final salvo que el usuario deba decidir algo.\n- Código, comandos, rutas y cifras completos, "
            "pero solo lo necesario.\n- Si algo falló o es incierto, dilo en una frase.");
  auto de = style_instructions("detailed", tmp.path(), "de");
  EXPECT_EQ(de.rfind("\n\n# Antwortstil\nAusführlich. Gliedere", 0), 0u) << de;
  // Three line breaks belong to the heading part, six to the instructions.
  EXPECT_EQ(std::count(de.begin(), de.end(), '\n'), 3 + 6);
  // The prompt section is English for "it", although builtin_styles has Italian names and
  // descriptions.
  auto en = style_instructions("learning", tmp.path(), "it");
  EXPECT_EQ(en.rfind("\n\n# Answer style\nLearning mode. The user wants to learn by doing.\n", 0), 0u);

  std::string body;
  // Alternates one-byte "b" and two-byte "ä", so a cut by bytes would differ from a cut by
  // characters. The 4000 characters kept are 2000 pairs of 3 bytes, 6000 bytes in all.
  for (int i = 0; i < 5000; ++i) body += (i % 2 ? "ä" : "b");
  ASSERT_TRUE(save_style(tmp.path(), "long", "Long", "", body, "en"));
  auto cut = style_instructions("long", tmp.path(), "en");
  const std::string head = "\n\n# Answer style\n";
  ASSERT_EQ(cut.rfind(head, 0), 0u);
  std::string text = cut.substr(head.size());
  EXPECT_TRUE(text.ends_with("…"));
  EXPECT_EQ(text.substr(0, text.size() - std::string("…").size()), body.substr(0, 2000 * 3));
  EXPECT_EQ(style_instructions("gone", tmp.path(), "en"), "");
}

TEST(Styles, Slug) {
  // A run of other characters becomes one hyphen, so "é" and the space after it give "caf-au". In
  // the last row the cut at 60 characters would end in a hyphen, which is removed and leaves 59.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"Für Anfänger!", "fuer-anfaenger"},
           {"  ÄÖÜ ß  ", "aeoeue-ss"},
           {"a--b__c", "a-b-c"},
           {"Café au lait", "caf-au-lait"},
           {"!!!", ""},
           {std::string(59, 'a') + " b", std::string(59, 'a')},
       }) {
    EXPECT_EQ(slug(name), want) << name;
  }
}

}  // namespace
}  // namespace velk::styles
