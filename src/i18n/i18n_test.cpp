/*
 * Checks catalogue lookup, template filling, language codes and size formatting, partly against
 * fixed sentences and partly by walking the whole catalogue in every language. Calls that take no
 * language read one current language shared by the process, so the tests that use them set it
 * first. The walking tests pass the language explicitly and do not depend on that state.
 */
#include "i18n/i18n.hpp"
#include "i18n/numbers.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace velk::i18n {
namespace {

// Every interface language against the size rule's bounds: the decimal mark is the language's,
// the units and their bounds stay.
TEST(Sizes, FollowTheLanguagesDecimalMark) {
  struct Case {
    std::uint64_t bytes;
    const char* point;  // en, zh
    const char* comma;  // de, es, fr, it
  };
  // The unit is chosen from the raw byte count and only then rounded: 1048575 is one byte short of
  // a megabyte, so it stays in KB, where 1023.999 rounds up to 1024.0. Above a megabyte the unit
  // no longer changes, hence 10240.0 MB.
  const Case cases[] = {
      {0, "0 B", "0 B"},
      {1023, "1023 B", "1023 B"},
      {1024, "1.0 KB", "1,0 KB"},
      {1536, "1.5 KB", "1,5 KB"},
      {1048575, "1024.0 KB", "1024,0 KB"},
      {1048576, "1.0 MB", "1,0 MB"},
      {4194304, "4.0 MB", "4,0 MB"},
      {4718592, "4.5 MB", "4,5 MB"},
      {10737418240ULL, "10240.0 MB", "10240,0 MB"},
  };
  for (Lang lang : kAllLanguages) {
    const bool comma = lang == Lang::de || lang == Lang::es || lang == Lang::fr || lang == Lang::it;
    for (const auto& c : cases)
      EXPECT_EQ(size_text(c.bytes, lang), comma ? c.comma : c.point) << code(lang) << " " << c.bytes;
  }
  // Decimals are padded as well as cut: 1.5 with two becomes 1,50, and 1.6 with none rounds to 2
  // and loses its mark.
  EXPECT_EQ(decimal_text(1.5, 2, Lang::fr), "1,50");
  EXPECT_EQ(decimal_text(1.6, 0, Lang::de), "2");
  // The division yields infinity, which has no digits to show.
  EXPECT_EQ(decimal_text(1.0 / 0.0, 1, Lang::en), "-");
}

TEST(Fill, ReplacesPlaceholdersInOrder) {
  struct Case {
    std::string_view templ;
    std::initializer_list<std::string_view> values;
    std::string expected;
  };
  // A placeholder without a value stays as written, a surplus value is dropped, and a repeated
  // placeholder is filled each time. The closing brace is part of the match, so {10} is not taken
  // for {1} with a 0 behind it.
  const Case cases[] = {
      {"{0} now replaces {1}.", {"a", "b"}, "a now replaces b."},
      {"{0} now replaces {1}.", {"a"}, "a now replaces {1}."},
      {"{0} and {0}", {"x"}, "x and x"},
      {"no placeholder", {"dropped"}, "no placeholder"},
      // Value 0 brings a "{1}" that the next step fills.
      {"{0}!", {"{1}", "y"}, "y!"},
      {"{10} {1}", {"a", "b"}, "{10} b"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.templ, c.values), c.expected) << c.templ;
}

TEST(Catalogue, PicksTheCurrentLanguage) {
  set_current_language(Lang::fr);
  EXPECT_EQ(text("file_too_large"), "Le fichier dépasse 50 Mo.");
  EXPECT_EQ(message("route_reason", {"x"}), "Raison : x");
  // A three-language text the table of more languages lacks falls back to English for French.
  EXPECT_EQ(pick("en", "de", "es"), "en");
  set_current_language(Lang::es);
  EXPECT_EQ(pick("en", "de", "es"), "es");
  set_current_language(Lang::de);
  EXPECT_EQ(message("uninstaller_failed", {"kaputt"}), "Der Deinstaller konnte nicht gestartet werden: kaputt");
  EXPECT_EQ(pick("en", "de", "es"), "de");
  // An unknown key is told apart only by text, which returns nothing; message hands the key itself
  // back, so there is always something to show.
  EXPECT_EQ(text("no_such_key"), std::nullopt);
  EXPECT_EQ(message("no_such_key"), "no_such_key");
}

TEST(Catalogue, EveryMessageHasAllSixTexts) {
  for (Lang lang : kAllLanguages) {
    for (auto key : {"file_exchange_off", "file_too_large", "uninstaller_only_installed", "tray_open"}) {
      // The ASSERT has to come before the dereference below, because an empty optional has no text
      // to read.
      auto t = text(key, lang);
      ASSERT_TRUE(t.has_value()) << key;
      EXPECT_FALSE(t->empty()) << key << " " << code(lang);
    }
  }
  EXPECT_EQ(text("tray_open", Lang::zh), "打开 VELK");
}

TEST(Languages, CodesAndSettings) {
  EXPECT_EQ(from_code("zh"), Lang::zh);
  // Codes match in lower case only, while resolve_setting also accepts a region suffix and
  // surrounding blanks.
  EXPECT_EQ(from_code("DE"), std::nullopt);
  EXPECT_EQ(code(Lang::it), "it");
  EXPECT_EQ(resolve_setting("de-AT"), Lang::de);
  EXPECT_EQ(resolve_setting(" es "), Lang::es);
}

TEST(Catalogue, EveryMessageHasSixTextsWithTheSamePlaceholders) {
  // Reduces a text to its set of placeholder digits, sorted and without repeats, because a
  // translation may reorder or repeat them: "{1} by {0}, {1}" gives "01". Only single digits
  // count.
  auto placeholders = [](std::string_view t) {
    std::string found;
    // Written as i + 2 < size, since size - 2 would wrap around for a text shorter than two bytes.
    for (std::size_t i = 0; i + 2 < t.size(); ++i)
      if (t[i] == '{' && t[i + 1] >= '0' && t[i + 1] <= '9' && t[i + 2] == '}') found += t[i + 1];
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  };
  // Without a lower bound, an empty catalogue would pass the loop below unchecked.
  ASSERT_GT(catalogue_size(), 50u);
  for (std::size_t i = 0; i < catalogue_size(); ++i) {
    const std::string_view key = catalogue_key(i);
    const std::string english = placeholders(*text(key, Lang::en));
    for (Lang lang : kAllLanguages) {
      auto t = text(key, lang);
      ASSERT_TRUE(t && !t->empty()) << key << " " << code(lang);
      EXPECT_EQ(placeholders(*t), english) << key << " " << code(lang);
    }
  }
}

TEST(Catalogue, ReadmeTextsKeepTheirShape) {
  for (Lang lang : kAllLanguages) {
    const std::string_view t = *text("readme_text", lang);
    EXPECT_TRUE(t.starts_with("VELK Workspace\r\n==============\r\n\r\n")) << code(lang);
    EXPECT_TRUE(t.ends_with("\r\n")) << code(lang);
    // size() counts UTF-8 bytes, not characters, so an accented letter or a Chinese character
    // weighs more than one towards these bounds.
    EXPECT_GE(t.size(), 452u) << code(lang);
    EXPECT_LE(t.size(), 483u) << code(lang);
    for (std::string_view word : {"WSL2", "Diff-Guard", ".exe", ".bat", ".ps1", ".env"})
      EXPECT_NE(t.find(word), std::string_view::npos) << code(lang) << " " << word;
    // Every line break is CR LF.
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n') {
        // The i > 0 test comes first so that a line feed at the very start fails the check instead
        // of reading before the text.
        EXPECT_TRUE(i > 0 && t[i - 1] == '\r') << code(lang);
      }
    }
  }
  EXPECT_EQ(text("readme_name", Lang::fr), "LISEZMOI.txt");
}

TEST(Catalogue, MessagesPassThroughTheRuntimeAdaptation) {
  set_current_language(Lang::en);
  EXPECT_EQ(message("workspace_not_writable", {"/x", "denied"}), "VELK cannot write to /x: denied");
  set_current_language(Lang::fr);
  EXPECT_EQ(message("upload_failed", {"disque plein"}), "Échec de l’envoi : disque plein");
  EXPECT_EQ(message("no_such_key"), "no_such_key");
  // Leaves English behind for whatever runs next in the same process.
  set_current_language(Lang::en);
}

}  // namespace
}  // namespace velk::i18n
