/*
 * Compares the research functions' results with exact strings, mostly through tables that print
 * the input on failure. The section test changes the current language, which is also the default
 * argument of search_link, so the link table passes its language explicitly and does not depend on
 * the order of the tests.
 */
#include "agent/research.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "i18n/i18n.hpp"

namespace velk::agent {
namespace {

TEST(ResearchCommand, Table) {
  // A command given alone returns itself. The three rows without a result fail for different
  // reasons: a letter follows the command, its case differs, or it does not come first.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/research heat pumps", "heat pumps"},
      {"  /recherche  Wärmepumpen ", "Wärmepumpen"},
      {"/recherches x", "x"},
      {"/research", "/research"},
      {"/researchers", std::nullopt},
      {"/deep\tquestion", "question"},
      {"/Research x", std::nullopt},
      {"please /research x", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(research_command(in), want) << in;
}

TEST(ResearchSection, ClampsAndTitles) {
  // The setting outlasts the call, so the test switches it before each check and leaves English
  // behind.
  i18n::set_current_language(i18n::Lang::es);
  // 2 lies below the range and is raised to 3. The expected start pairs the Spanish title with the
  // English instructions.
  std::string es = research_section(2);
  EXPECT_TRUE(es.starts_with("\n\n# Investigación a fondo\n1. Split the topic")) << es;
  EXPECT_NE(es.find("at least 3 different"), std::string::npos);
  i18n::set_current_language(i18n::Lang::de);
  // 25 lies above the range and is lowered to 20.
  EXPECT_NE(research_section(25).find("mindestens 20 verschiedene"), std::string::npos);
  i18n::set_current_language(i18n::Lang::en);
  EXPECT_NE(research_section(6).find("# Deep research\n"), std::string::npos);
}

TEST(SourceUrls, Table) {
  using V = std::vector<std::string>;
  // In the first row the repeated address counts once, and the full stop and closing bracket are
  // not part of an address. In the second, both the early address and the list under "## Sources"
  // are ignored, because "## Quellen" stands further down.
  const std::pair<std::string, V> cases[] = {
      {"See https://a.org/x. Also (http://b.org/y), and https://a.org/x again", {"https://a.org/x", "http://b.org/y"}},
      {"Intro https://early.org\n## Sources\n[1] A – https://s1.org/p_\n[2] B – https://s2.org/q:;\n## Quellen\n[1] https://last.org/z",
       {"https://last.org/z"}},
      {"HTTPS://upper.org and xhttps://inword.org/", {"https://inword.org/"}},
      {"nothing here", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(source_urls(in, 12), want) << in;
  // Fifteen distinct addresses against a limit of 12, which no row of the table reaches.
  std::string many = "## Sources\n";
  for (int i = 0; i < 15; ++i) many += "https://s" + std::to_string(i) + ".org\n";
  EXPECT_EQ(source_urls(many, 12).size(), 12u);
}

TEST(SearchLink, Table) {
  using i18n::Lang;
  // Chinese gets the "com" shop but its own Wikipedia, the difference between the two uses of the
  // language. Terms are form-encoded: a blank becomes "+", "&" becomes %26, and "é" its two bytes.
  // The last five rows give no link: two lack terms, one is an address, one names an unknown site
  // and one has no colon.
  const std::tuple<std::string, Lang, std::optional<std::string>> cases[] = {
      {"Amazon: usb stick", Lang::de, "https://www.amazon.de/s?k=usb+stick"},
      {"amazon: usb stick", Lang::en, "https://www.amazon.com/s?k=usb+stick"},
      {"amazon: usb stick", Lang::zh, "https://www.amazon.com/s?k=usb+stick"},
      {"ebay:  lamp ", Lang::it, "https://www.ebay.it/sch/i.html?_nkw=lamp"},
      {"wiki: Berlin", Lang::es, "https://es.wikipedia.org/w/index.php?search=Berlin"},
      {"Wikipedia: Berlin", Lang::zh, "https://zh.wikipedia.org/w/index.php?search=Berlin"},
      {"yt: lo-fi & chill", Lang::en, "https://www.youtube.com/results?search_query=lo-fi+%26+chill"},
      {"youtube: cats", Lang::en, "https://www.youtube.com/results?search_query=cats"},
      {"google: a b", Lang::en, "https://www.google.com/search?q=a+b"},
      {"bing: a", Lang::en, "https://www.bing.com/search?q=a"},
      {"Google Maps: Café Paris", Lang::fr, "https://www.google.com/maps/search/Caf%C3%A9+Paris"},
      {"karte: Hamburg", Lang::de, "https://www.google.com/maps/search/Hamburg"},
      {"github: velk", Lang::en, "https://github.com/search?q=velk"},
      {"reddit: rust", Lang::en, "https://www.reddit.com/search/?q=rust"},
      {"twitch: chess", Lang::en, "https://www.twitch.tv/search?term=chess"},
      {"maps:", Lang::en, std::nullopt},
      {"maps:   ", Lang::en, std::nullopt},
      {"https://example.org/a", Lang::en, std::nullopt},
      {"weather: Berlin", Lang::en, std::nullopt},
      {"no colon here", Lang::en, std::nullopt},
  };
  for (const auto& [in, lang, want] : cases) EXPECT_EQ(search_link(in, lang), want) << in;
}

TEST(ResearchPageName, Table) {
  // The first row has nothing usable and falls back to the fixed name. In the second, blanks and
  // the hyphen alike become single dashes. In the last, the cut at 50 characters drops "b" and the
  // dash before it goes too.
  const std::pair<std::string, std::string> cases[] = {
      {"?!…", "recherche.html"},
      {"Größe der Übersee-Häfen", "groesse-der-uebersee-haefen.html"},
      {std::string(60, 'a'), std::string(50, 'a') + ".html"},
      {std::string(49, 'a') + " b", std::string(49, 'a') + ".html"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(research_page_name(in), want) << in;
}

TEST(SourceTabAddress, OnlyWebAndResearchFilesAndEncoded) {
  // The address's own "?", "&" and "#" must arrive encoded, or they would be read as parts of the
  // outer address.
  EXPECT_EQ(source_tab_address(19223, "https://a.org/x?q=1&b=2#f"),
            "http://127.0.0.1:19223/json/new?https%3A%2F%2Fa.org%2Fx%3Fq%3D1%26b%3D2%23f");
  EXPECT_EQ(source_tab_address(19223, "file:///home/velk/Recherche/a.html"),
            "http://127.0.0.1:19223/json/new?file%3A%2F%2F%2Fhome%2Fvelk%2FRecherche%2Fa.html");
  // The file address is refused for its directory, the others for their scheme.
  for (std::string bad : {"javascript:alert(1)", "file:///etc/passwd", "chrome://settings", "ftp://x.org", "data:text/html,x"})
    EXPECT_FALSE(source_tab_address(19223, bad)) << bad;
}

TEST(HtmlPage, Table) {
  // Everything before the body, the same for every row. It repeats the style sheet of html_page
  // letter for letter, so a change there must be made here as well. In the title "<" and "&" are
  // escaped while "**" stays.
  const std::string head =
      "<!doctype html><meta charset=utf-8><title>a &lt; b &amp; **c**</title><style>body{font:16px/1.6 system-ui,sans-serif;"
      "max-width:860px;margin:40px auto;padding:0 22px;color:#1f2330}h1{font-size:26px}h2{margin-top:28px;font-size:20px}"
      "a{color:#3b5bdb;word-break:break-all}li{margin:4px 0}</style><h1>a &lt; b &amp; **c**</h1>";
  // Only the body differs. Items with "-" and "*" share one list, while "*one*" is no item because
  // no blank follows its star. The carriage return after "# Top" must not reach the heading.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"- one\n* two\n- three\nafter", "<ul><li>one</li><li>two</li><li>three</li></ul><p>after</p>"},
      {"# Top\r\n## Mid\n### Low", "<h2>Top</h2><h2>Mid</h2><h3>Low</h3>"},
      {"See https://a.org/x. Done", "<p>See <a href=\"https://a.org/x\">https://a.org/x</a>. Done</p>"},
      {"*one* and **two** <i>", "<p>*one* and <b>two</b> &lt;i&gt;</p>"},
      {"- open list", "<ul><li>open list</li></ul>"},
  };
  for (const auto& [answer, body] : cases) EXPECT_EQ(html_page("a < b & **c**", answer), head + body) << answer;
}

}  // namespace
}  // namespace velk::agent
