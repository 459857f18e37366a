/*
 * Judges by word lists whether an answer claims that requested work was done, and reads file
 * digests from the sandbox. claims_done looks for a work word in the request and a done word in
 * the answer, then lets admits_failure overrule the claim. The lists are in lower case, so both
 * functions lower their input before matching. Nothing is kept between calls.
 */
#include "agent/answer_checks.hpp"

#include <algorithm>
#include <array>

#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"

namespace velk::agent {
namespace {

// Mostly stems, matched at the start of a word, so "schreib" also finds "schreibe". The space
// after "run " keeps "runtime" from counting.
constexpr std::array<std::string_view, 42> kWorkWords = {
    "schreib", "erstell", "speicher", "lösch", "installier", "führe", "starte", "kopier", "verschieb", "repariere", "benenn",
    "lege ",   "leg ",    "anleg",    "write", "create",     "save",  "delete", "remove", "install",   "run ",      "execute",
    "copy",    "move",    "rename",   "escrib", "crea ",     "guarda", "borra", "instala", "créer",    "crée",      "écri",
    "supprim", "scriv",   "salva",    "elimina", "写",        "创建",   "保存",   "删除",   "安装"};

constexpr std::array<std::string_view, 33> kDoneWords = {
    "done",    "erledigt", "fertig",  "geschrieben", "erstellt", "gespeichert", "gelöscht", "installiert", "ausgeführt",
    "angelegt", "written", "created", "saved",       "deleted",  "installed",   "completed", "escrito",    "creado",
    "guardado", "listo",   "hecho",   "écrit",       "créé",     "enregistré",  "terminé",  "scritto",     "creato",
    "salvato",  "fatto",   "已写",     "已创建",       "已保存",     "完成"};

// Searched anywhere in the answer. The array size must equal the number of phrases: a spare slot
// would be an empty view, which is found in every text and would add 2 to every score.
constexpr std::array<std::string_view, 28> kFailurePhrases = {
    "nicht möglich", "nicht zuverlässig", "nicht geschafft", "nicht gelungen", "fehlgeschlagen", "schlug fehl",
    "nicht lösen",   "nicht erledigen",   "funktioniert nicht", "funktionieren nicht", "unable to", "not possible",
    "not reliabl",   "did not work",      "didn't work",     "does not work",  "doesn't work",  "i cannot",
    "i can't",       "i was not able",    "i wasn't able",   "could not be",   "couldn't be",   "no es posible",
    "no pude",       "no se pudo",        "no funciona",     "no fue posible"};

// True when the character before the position is not a letter or digit. That character may take
// several bytes: right after "ö" (C3 B6) the loop steps from B6 back to C3 before decoding.
bool at_word_start(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  // Step back to the start of the character before `at`.
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t len = 0;
  char32_t c = helpers::decode_char(text, start, len);
  return !helpers::is_alphanumeric(c);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "konnte"/"kann" at a word start with "nicht" within the next 60 characters of the first such one.
bool word_then_not(std::string_view text, std::string_view word) {
  // Goes on to the next occurrence when one is inside a word or has no "nicht" in its window.
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (!at_word_start(text, at)) continue;
    std::string_view after = text.substr(at + word.size());
    std::string_view window = helpers::first_chars(after, 60);
    if (contains(window, "nicht")) return true;
  }
  return false;
}

}  // namespace

bool has_word_start(std::string_view text, std::string_view word) {
  // An empty word would otherwise be found in any text.
  if (word.empty()) return false;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at_word_start(text, at)) return true;
  }
  return false;
}

// Adds up hints and needs 2 points: a clear phrase is enough alone, a weak one such as "leider" is
// not. "Unfortunately it failed to load" scores 1 + 1 and counts as a failure.
bool admits_failure(std::string_view answer) {
  std::string a = llm_client::lower_unicode(answer);
  int score = 0;
  for (auto p : kFailurePhrases) score += contains(a, p) ? 2 : 0;
  for (std::string_view p : {"stattdessen", "leider", "alternativ", "instead", "unfortunately", "alternatively", "en su lugar",
                             "lamentablemente"})
    score += contains(a, p) ? 1 : 0;
  if (word_then_not(a, "konnte")) score += 2;
  if (word_then_not(a, "kann")) score += 2;
  for (std::string_view p : {"could not", "couldn't", "failed to"}) score += contains(a, p) ? 1 : 0;
  return score >= 2;
}

bool claims_done(std::string_view request, std::string_view answer) {
  std::string r = llm_client::lower_unicode(request);
  std::string a = llm_client::lower_unicode(answer);
  bool work = std::any_of(kWorkWords.begin(), kWorkWords.end(), [&](std::string_view w) { return has_word_start(r, w); });
  // A question is no work order unless it names a path: "Can you write a poem?" ends here, "Can
  // you write ~/a.txt?" goes on.
  if (helpers::trim_end(r).ends_with('?') && !contains(r, "~/") && !contains(r, "/home/")) return false;
  if (!work) return false;
  if (!std::any_of(kDoneWords.begin(), kDoneWords.end(), [&](std::string_view w) { return has_word_start(a, w); })) return false;
  return !admits_failure(answer);
}

// Returns pairs of path and digest. Files that cannot be read are absent, so match the result by
// path, not by position.
std::vector<std::pair<std::string, std::string>> sandbox_file_digests(const SandboxPort& sandbox,
                                                                      const std::vector<std::string>& paths,
                                                                      std::stop_token stop) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without a file name sha256sum would read standard input.
  if (paths.empty() || !sandbox.run) return out;
  // The "--" keeps a path beginning with a dash from being taken as an option.
  std::string script = "sha256sum --";
  for (const auto& p : paths) script += " " + helpers::shell_quote(p);
  // Hides messages about missing files and ends with success, so the remaining lines still count.
  script += " 2>/dev/null; true";
  SandboxOutput res = sandbox.run(script, std::chrono::seconds(30), stop);
  for (auto line : helpers::split_lines(res.stdout_text)) {
    // The first double space follows the digest, so double spaces inside a path survive.
    auto gap = line.find("  ");
    if (gap == std::string_view::npos) continue;
    out.emplace_back(std::string(helpers::trim(line.substr(gap + 2))), std::string(helpers::trim(line.substr(0, gap))));
  }
  return out;
}

}  // namespace velk::agent
