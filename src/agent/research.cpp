/*
 * Recognizes a research request, writes its prompt section, and turns the answer into source
 * addresses, a file name and an HTML page; it also builds site search links and browser tab
 * addresses. The public functions do not call each other; a caller chains them by passing strings
 * along. The headings source_urls looks for include the ones research_section asks the model to
 * write, so those two must change together. Nothing is kept between calls except two compiled
 * patterns, and research_section reads the current language.
 */
#include "agent/research.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agent/agent_texts.hpp"
#include "helpers/regex.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"

namespace velk::agent {
namespace {

bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// White space, quotes, the backtick, brackets and angle brackets end an address. Sentence
// punctuation does not, since it may also stand inside one; source_urls strips it from the tail
// instead.
bool ends_address(char c) {
  return is_space_byte(c) || c == '<' || c == '>' || c == '(' || c == ')' || c == '[' || c == ']' || c == '"' || c == '\'' ||
         c == '`';
}

// One pass over the input, so the "&" of an entity just written is not escaped again. Quotes stay
// as they are; an address can still go into a quoted href because the link pattern matches neither
// quote character.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Replaces every match of `pattern` by `before` + group 1 + `middle` + group 1 + `after` (the
// middle part only when `twice`).
std::string replace_group(const std::optional<helpers::Regex>& pattern, const std::string& text, std::string_view before,
                          std::string_view middle, std::string_view after, bool twice) {
  // Without a usable pattern, or when the matching itself fails, the text passes through
  // unformatted instead of being lost.
  if (!pattern) return text;
  auto found = pattern->find_all(text);
  if (!found) return text;
  std::string out;
  std::size_t at = 0;
  for (const auto& m : *found) {
    // `at` is not moved for a skipped match, so its text is copied along with the next stretch.
    if (!m.group1) continue;
    out.append(text, at, m.start - at);
    out += before;
    out += *m.group1;
    if (twice) {
      out += middle;
      out += *m.group1;
    }
    out += after;
    at = m.end;
  }
  // The rest behind the last match, which is the whole text when nothing matched.
  out.append(text, at);
  return out;
}

// A pattern that does not compile becomes an empty optional, which replace_group takes as "change
// nothing".
std::optional<helpers::Regex> compiled(std::string_view pattern) {
  auto r = helpers::Regex::compile(pattern);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string inline_format(std::string_view line) {
  static const auto bold = compiled(R"(\*\*([^*]+)\*\*)");
  static const auto link = compiled(R"((https?://[^\s<>()\[\]"']+[^\s<>()\[\]"'.,;:]))");
  std::string text = replace_group(bold, escape(line), "<b>", "", "</b>", false);
  return replace_group(link, text, "<a href=\"", "\">", "</a>", true);
}

}  // namespace

std::string html_page(std::string_view title, std::string_view answer) {
  // The title is only escaped, so "**" in it stays as typed.
  std::string t = escape(title);
  std::string out = "<!doctype html><meta charset=utf-8><title>" + t +
                    "</title><style>body{font:16px/1.6 system-ui,sans-serif;max-width:860px;margin:40px auto;padding:0 22px;"
                    "color:#1f2330}h1{font-size:26px}h2{margin-top:28px;font-size:20px}a{color:#3b5bdb;word-break:break-all}"
                    "li{margin:4px 0}</style><h1>" +
                    t + "</h1>";
  // True while a <ul> is open. Every line that is not an item closes it, an empty one too, so two
  // items with a blank line between them land in two lists.
  bool list = false;
  for (auto raw : helpers::split_lines(answer)) {
    std::string_view line = helpers::trim(raw);
    // The line is already trimmed, so indented items join the same flat list, and a "-" with
    // nothing after it has lost its blank and becomes a paragraph.
    if (line.starts_with("- ") || line.starts_with("* ")) {
      if (!list) out += "<ul>";
      list = true;
      out += "<li>" + inline_format(line.substr(2)) + "</li>";
      continue;
    }
    if (list) out += "</ul>";
    list = false;
    // One "#" gives h2 like two do, as h1 holds the page title. Four or more match no prefix and
    // remain paragraph text.
    if (line.starts_with("### ") && line.size() > 3) out += "<h3>" + inline_format(line.substr(4)) + "</h3>";
    else if (line.starts_with("## ")) out += "<h2>" + inline_format(line.substr(3)) + "</h2>";
    else if (line.starts_with("# ")) out += "<h2>" + inline_format(line.substr(2)) + "</h2>";
    else if (!line.empty()) out += "<p>" + inline_format(line) + "</p>";
  }
  // An answer that ends inside a list still needs its closing tag.
  if (list) out += "</ul>";
  return out;
}

std::optional<std::string> research_command(std::string_view request) {
  std::string_view text = helpers::trim_start(request);
  static constexpr std::array<std::string_view, 8> kCommands = {"/recherche", "/research", "/investigar", "/investigación",
                                                                "/recherches", "/ricerca", "/deep", "/研究"};
  for (auto cmd : kCommands) {
    if (!text.starts_with(cmd)) continue;
    std::string_view rest = text.substr(cmd.size());
    if (!rest.empty()) {
      std::size_t len = 0;
      // The command must end the text or be followed by white space: "/researchers" passes the
      // prefix test of "/research" but goes on with "e". This also makes the table's order
      // irrelevant, since "/recherches x" fails at "/recherche" and is matched by its own entry.
      if (!helpers::is_white_space(helpers::decode_char(rest, 0, len))) continue;
    }
    std::string_view topic = helpers::trim(rest);
    // A bare command yields its own text instead of an empty topic, so the caller still sees that
    // a command was given.
    return std::string(topic.empty() ? text : topic);
  }
  return std::nullopt;
}

std::string research_section(std::uint32_t sources) {
  const std::uint32_t n = std::clamp<std::uint32_t>(sources, 3, 20);
  const i18n::Lang lang = i18n::current_language();
  // Only the title has a Spanish form; the instructions below are German or English, so Spanish
  // gets its own heading over English text.
  std::string_view title = lang == i18n::Lang::de   ? "Gründliche Recherche"
                           : lang == i18n::Lang::es ? "Investigación a fondo"
                                                    : "Deep research";
  std::string text =
      lang == i18n::Lang::de
          ? "1. Zerlege das Thema in 3–6 Teilfragen.\n2. Suche zu jeder Teilfrage (search) und öffne mindestens {0} "
            "verschiedene, verlässliche Quellen mit open_url (Originalquellen, Behörden, Fachseiten, aktuelle Artikel); lies "
            "sie mit read_page.\n3. Prüfe wichtige Aussagen an einer zweiten Quelle. Widersprechen sich Quellen, sag es.\n4. "
            "Final Answer als Bericht in Markdown: kurze Zusammenfassung zuerst, dann Abschnitte mit Überschriften, Zahlen und "
            "Daten mit [1], [2] … belegt, am Ende eine klare Einschätzung.\n5. Zum Schluss ## Quellen mit jeder benutzten Seite "
            "als „[n] Titel – vollständige URL“, eine pro Zeile. Nur Seiten, die du wirklich geöffnet hast."
          : "1. Split the topic into 3–6 sub-questions.\n2. Search for each (search) and open at least {0} different, "
            "reliable sources with open_url (original sources, authorities, expert sites, recent articles); read them with "
            "read_page.\n3. Check important claims against a second source. Say so when sources disagree.\n4. Final Answer as "
            "a report in Markdown: a short summary first, then sections with headings, figures and facts cited with [1], [2] "
            "…, a clear conclusion at the end.\n5. Finally ## Sources with every page used as \"[n] Title – full URL\", one "
            "per line. Only pages you really opened.";
  // Both texts must keep their "{0}": without it find returns npos and replace throws. The
  // finished text goes to fmt::format as an argument, so braces in it are not read as fields.
  text.replace(text.find("{0}"), 3, std::to_string(n));
  return fmt::format("\n\n# {}\n{}", title, text);
}

std::vector<std::string> source_urls(std::string_view answer, std::size_t most) {
  std::size_t from = std::string_view::npos;
  // The heading that stands furthest down wins, whatever its language. It is looked up as plain
  // text, so "### Sources" matches from its second "#". Without a heading the whole answer is
  // scanned.
  for (std::string_view h : {"## Quellen", "## Sources", "## Fuentes", "## Fonti", "## 来源"}) {
    auto at = answer.rfind(h);
    if (at != std::string_view::npos && (from == std::string_view::npos || at > from)) from = at;
  }
  std::string_view text = from == std::string_view::npos ? answer : answer.substr(from);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < most) {
    std::size_t start = std::string_view::npos;
    std::size_t scheme = 0;
    // Every position is tried, so an address is also found in the middle of a word; the scheme
    // must be in lower case.
    for (std::size_t j = i; j < text.size(); ++j) {
      if (text.substr(j).starts_with("https://")) {
        start = j, scheme = 8;
        break;
      }
      if (text.substr(j).starts_with("http://")) {
        start = j, scheme = 7;
        break;
      }
    }
    if (start == std::string_view::npos) break;
    std::size_t end = start + scheme;
    while (end < text.size() && !ends_address(text[end])) ++end;
    // A bare scheme is no address; the scan goes on behind it.
    if (end == start + scheme) {
      i = end;
      continue;
    }
    std::string_view address = text.substr(start, end - start);
    // Set before the tail is trimmed, so the next scan starts behind everything already read.
    i = end;
    while (!address.empty() && std::string_view(",.)*:;]_").find(address.back()) != std::string_view::npos) address.remove_suffix(1);
    if (address.size() <= scheme) continue;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.emplace_back(address);
  }
  return out;
}

std::string research_page_name(std::string_view task) {
  std::string slug;
  bool dash = false;
  // A dash is owed when a separator is met and written only before the next letter or digit. A run
  // of separators thus gives one dash, and none stands at the start.
  auto put = [&](std::string_view s) {
    if (dash && !slug.empty()) slug += '-';
    dash = false;
    slug += s;
  };
  for (std::size_t i = 0; i < task.size();) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(task, i, len);
    // A step of zero would repeat this position forever, so at least one byte is passed.
    if (len == 0) len = 1;
    i += len;
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      put(std::string(1, static_cast<char>(c)));
    } else if (c == U'ß') {
      put("ss");
    } else if (c == U'ä' || c == U'Ä') {
      put("ae");
    } else if (c == U'ö' || c == U'Ö') {
      put("oe");
    } else if (c == U'ü' || c == U'Ü') {
      put("ue");
    } else {
      // Letters of other scripts and accents not listed above count as separators as well: "Café"
      // gives "caf".
      dash = true;
    }
  }
  // The slug is plain ASCII here, so the cut cannot split a character. It can end on a dash, which
  // the loop below removes: 49 letters, a dash and one more letter are 51 characters, and the cut
  // to 50 leaves the dash last.
  if (slug.size() > 50) slug.resize(50);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "recherche.html" : slug + ".html";
}

std::optional<std::string> search_link(std::string_view input, i18n::Lang lang) {
  const auto colon = input.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view terms = helpers::trim(input.substr(colon + 1));
  if (terms.empty() || terms.starts_with("//")) return std::nullopt;
  const std::string site = helpers::to_lower(helpers::trim(input.substr(0, colon)));
  const std::string words = helpers::form_urlencode(terms);
  const std::string_view language = i18n::code(lang);
  const bool country = language == "de" || language == "es" || language == "fr" || language == "it";
  // For these four the language code doubles as the shop's country domain; any other language gets
  // "com". Wikipedia below takes the language code itself in every case.
  const std::string tld = country ? std::string(language) : std::string("com");
  if (site == "youtube" || site == "yt") return "https://www.youtube.com/results?search_query=" + words;
  if (site == "google") return "https://www.google.com/search?q=" + words;
  if (site == "bing") return "https://www.bing.com/search?q=" + words;
  if (site == "maps" || site == "karte" || site == "google maps") return "https://www.google.com/maps/search/" + words;
  if (site == "wiki" || site == "wikipedia")
    return fmt::format("https://{}.wikipedia.org/w/index.php?search={}", language, words);
  if (site == "amazon") return fmt::format("https://www.amazon.{}/s?k={}", tld, words);
  if (site == "ebay") return fmt::format("https://www.ebay.{}/sch/i.html?_nkw={}", tld, words);
  if (site == "github") return "https://github.com/search?q=" + words;
  if (site == "reddit") return "https://www.reddit.com/search/?q=" + words;
  if (site == "twitch") return "https://www.twitch.tv/search?term=" + words;
  return std::nullopt;
}

std::optional<std::string> source_tab_address(std::uint16_t devtools_port, std::string_view address) {
  if (!address.starts_with("http://") && !address.starts_with("https://") && !address.starts_with("file:///home/velk/"))
    return std::nullopt;
  std::string encoded;
  // The unsigned type keeps bytes from 0x80 up positive, so each gives exactly two hex digits: "é"
  // becomes %C3%A9. With "&" and "#" encoded too, the whole address stays one query value.
  for (unsigned char c : address) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("http://127.0.0.1:{}/json/new?{}", devtools_port, encoded);
}

}  // namespace velk::agent
