#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"

namespace velk::i18n {
namespace {

namespace fs = std::filesystem;

// The placeholders of a text ("{}", "{:.2f}", "{0}") in their order.
std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
    auto close = text.find('}', at);
    if (close == std::string_view::npos) break;
    out.emplace_back(text.substr(at, close - at + 1));
  }
  return out;
}

TEST(MoreLanguages, TheCodeAgentsTextsSpeakFrenchItalianAndChinese) {
  struct Case {
    std::string_view en, de, es;
    Lang lang;
    std::string_view said;
  };
  const Case cases[] = {
      {"Thinking…", "Denke nach…", "Pensando…", Lang::fr, "Réflexion…"},
      {"Thinking…", "Denke nach…", "Pensando…", Lang::it, "Sto pensando…"},
      {"Thinking…", "Denke nach…", "Pensando…", Lang::zh, "正在思考…"},
      {"Thinking…", "Denke nach…", "Pensando…", Lang::de, "Denke nach…"},
      {"Thinking…", "Denke nach…", "Pensando…", Lang::es, "Pensando…"},
      {"Thinking…", "Denke nach…", "Pensando…", Lang::en, "Thinking…"},
      {"Waiting for your approval", "Wartet auf deine Freigabe", "Esperando tu aprobación", Lang::fr,
       "En attente de votre approbation"},
      {"Model busy – trying again in {} s", "-", "-", Lang::it, "Modello occupato – nuovo tentativo tra {} s"},
      // A text the table does not hold stays English.
      {"Not in the table.", "Nicht in der Tabelle.", "No está en la tabla.", Lang::fr, "Not in the table."},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.en, c.de, c.es, c.lang), c.said) << c.en << " " << code(c.lang);
}

TEST(MoreLanguages, EveryTextIsTranslatedWithTheSamePlaceholders) {
  ASSERT_GT(more_languages_size(), 0u);
  for (std::size_t i = 0; i < more_languages_size(); ++i) {
    std::string_view en = more_languages_text(i, Lang::en);
    for (Lang lang : {Lang::fr, Lang::it, Lang::zh}) {
      std::string_view text = more_languages_text(i, lang);
      SCOPED_TRACE(std::string(en) + " " + std::string(code(lang)));
      EXPECT_FALSE(text.empty());
      EXPECT_NE(text, en);
      EXPECT_EQ(placeholders(text), placeholders(en));
    }
  }
}

// Reads the string literals that follow `at` (adjacent ones joined), with their escapes; none when
// the argument is not made of literals alone.
std::optional<std::string> literals(const std::string& src, std::size_t& at) {
  std::string out;
  bool any = false;
  for (;;) {
    while (at < src.size() && std::isspace(static_cast<unsigned char>(src[at]))) ++at;
    if (at >= src.size() || src[at] != '"') break;
    any = true;
    for (++at; at < src.size() && src[at] != '"'; ++at) {
      if (src[at] != '\\') {
        out += src[at];
        continue;
      }
      char e = src[++at];
      if (e == 'n') out += '\n';
      else if (e == 'u') {
        unsigned cp = std::stoul(src.substr(at + 1, 4), nullptr, 16);
        at += 4;
        if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
      } else out += e;
    }
    ++at;
  }
  if (!any) return std::nullopt;
  return out;
}

// Skips white space and one `c`; false when the next character is another.
bool expect(const std::string& src, std::size_t& at, char c) {
  while (at < src.size() && std::isspace(static_cast<unsigned char>(src[at]))) ++at;
  if (at >= src.size() || src[at] != c) return false;
  ++at;
  return true;
}

// Every text given in English, German and Spanish as literals (`pick("…", "…", "…")`) in the
// module sources under src/ (tests and benchmarks left out), with the file it stands in.
struct ThreeLanguageText {
  std::string en;
  std::string file;
};
std::vector<ThreeLanguageText> three_language_texts() {
  const fs::path root = fs::path(VELK_SOURCE_DIR) / "src";
  std::vector<ThreeLanguageText> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    const auto ext = entry.path().extension();
    if ((ext != ".cpp" && ext != ".hpp") || name.ends_with("_test.cpp") || name.ends_with("_bench.cpp")) continue;
    if (entry.path().lexically_relative(root).begin()->string() == "i18n") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string src = text.str();
    for (std::string_view call : {"pick(", "pick3("}) {
      for (std::size_t at = src.find(call); at != std::string::npos; at = src.find(call, at + 1)) {
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_')) continue;
        std::size_t from = at + call.size();
        auto en = literals(src, from);
        // A definition, a call with a variable, or a text in English and German only.
        if (!en || !expect(src, from, ',') || !literals(src, from) || !expect(src, from, ',') || !literals(src, from))
          continue;
        out.push_back({*en, entry.path().lexically_relative(root).string()});
      }
    }
  }
  return out;
}

TEST(MoreLanguages, EveryThreeLanguageTextOfEveryModuleHasAllSix) {
  const auto texts = three_language_texts();
  std::size_t outside_code = 0;
  for (const auto& t : texts) {
    if (!t.file.starts_with("code/")) ++outside_code;
    for (Lang lang : {Lang::fr, Lang::it, Lang::zh})
      EXPECT_NE(pick(t.en, "", "", lang), t.en)
          << t.file << ": \"" << t.en << "\" has no " << code(lang) << " text in more_languages.inc";
  }
  // The reach of the check: the code agent's texts and those of the desktop, agent and media
  // modules and the rest.
  EXPECT_GT(texts.size(), 100u);
  EXPECT_GT(outside_code, 25u);
}

// Every text of a module's calls `call("…", "…", "…")` (the live desktop's `tr(`, the agent's
// `pick(`) whose English is a literal, with the German and Spanish the call holds beside it (none
// when it lacks them).
struct DesktopText {
  std::string en;
  std::optional<std::string> de, es;
  std::string file;
};
std::vector<DesktopText> module_texts(std::string_view module, std::string_view call) {
  const fs::path root = fs::path(VELK_SOURCE_DIR) / "src";
  std::vector<DesktopText> out;
  for (const auto& entry : fs::directory_iterator(root / module)) {
    const std::string name = entry.path().filename().string();
    const auto ext = entry.path().extension();
    if ((ext != ".cpp" && ext != ".hpp") || name.ends_with("_test.cpp") || name.ends_with("_bench.cpp")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string src = text.str();
    for (std::size_t at = src.find(call); at != std::string::npos; at = src.find(call, at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_')) continue;
      std::size_t from = at + call.size();
      auto en = literals(src, from);
      if (!en) continue;  // the definition
      DesktopText t{*en, std::nullopt, std::nullopt, name};
      if (expect(src, from, ',')) t.de = literals(src, from);
      if (t.de && expect(src, from, ',')) t.es = literals(src, from);
      out.push_back(std::move(t));
    }
  }
  return out;
}

// Each text in German and Spanish beside its code and in French, Italian and Chinese from the table,
// none of them the English one, all with the English text's placeholders.
void expect_all_six(const std::vector<DesktopText>& texts) {
  for (const auto& t : texts) {
    SCOPED_TRACE(t.file + ": \"" + t.en + "\"");
    EXPECT_TRUE(t.de) << "no German beside its code";
    EXPECT_TRUE(t.es) << "no Spanish beside its code";
    const std::string& de = t.de ? *t.de : t.en;
    const std::string& es = t.es ? *t.es : t.en;
    for (Lang lang : kAllLanguages) {
      if (lang == Lang::en) continue;
      const std::string_view said = pick(t.en, de, es, lang);
      EXPECT_FALSE(said.empty()) << code(lang);
      EXPECT_NE(said, t.en) << "English on the " << code(lang) << " page";
      EXPECT_EQ(placeholders(said), placeholders(t.en)) << code(lang) << ": " << said;
    }
  }
}

TEST(MoreLanguages, EveryTextOfTheLiveDesktopIsSaidInAllSixLanguages) {
  const auto texts = module_texts("desktop", "tr(");
  // The browser, windows, programs, pointer, screen, text recognition, shortcuts and DevTools texts.
  EXPECT_GT(texts.size(), 45u);
  expect_all_six(texts);
}

TEST(MoreLanguages, EveryTextOfTheAgentsToolsIsSaidInAllSixLanguages) {
  const auto texts = module_texts("agent", "pick(");
  // The desktop, web, sandbox, memory and MCP tools' answers and the agent's other picked texts.
  EXPECT_GT(texts.size(), 40u);
  expect_all_six(texts);
}

}  // namespace
}  // namespace velk::i18n
